"""scripts/run-local as a newcomer runs it: each mode to its last line, what it prints tried.

Usage: run_local_test.py SOURCE_DIR BUILD_DIR [TEST...]. Every run writes to a directory of its own (RUN)
and is stopped with SIGINT to its whole process group, as the terminal's Ctrl-C stops it.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
LAST_LINE = "Ctrl-C stops"
# "0 in <log>" for every operator log of the run.
ZERO_ERROR_LINES = r"^0 in \S+(, 0 in \S+)*$"
# An error line of an operator log, in either form (as scripts/run-local counts them).
ERROR_LINE = r'"level":"(error|dpanic|panic|fatal)"|\t(ERROR|DPANIC|PANIC|FATAL)\t'


# As the operator's user, through the REST API after its session: the bucket
# of the sample backup location edited. The read shows the secret key
# masked, so the key is entered again: a mask written back would replace it.
EDIT_LOCATION_BUCKET = r"""
ID=$(curl -sf -H "Authorization: Bearer $TOKEN" "$TZL/cloudapi/1.0.0/entities/types/zorvane/mvBackupLocation/0.1?filter=name==s3-sample" | jq -r '.values[0].id')
curl -sf -H "Authorization: Bearer $TOKEN" "$TZL/cloudapi/1.0.0/entities/$ID" |
  jq '.entity.spec.storage.s3.bucket = "edited" | .entity.spec.storage.s3.secretAccessKey = "change-me"' |
  curl -sf -X PUT -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' --data-binary @- "$TZL/cloudapi/1.0.0/entities/$ID" >/dev/null
"""

# As bob after his session: the sample backup location's bucket and secret
# key as his list shows them; the status of his deletion of the operator
# user's mysql-sample.
BOB_READS_THE_LOCATION = r"""
curl -sf -H "Authorization: Bearer $BOB" "$TZL/cloudapi/1.0.0/entities/types/zorvane/mvBackupLocation/0.1?filter=name==s3-sample" |
  jq -r '.values[0].entity.spec.storage.s3 | "\(.bucket) \(.secretAccessKey)"'
"""
BOB_DELETES_MYSQL_SAMPLE = r"""
ID=$(curl -sf -H "Authorization: Bearer $BOB" "$TZL/cloudapi/1.0.0/entities/types/zorvane/mvInstance/0.1?filter=name==mysql-sample" | jq -r '.values[0].id')
curl -s -o /dev/null -w '%{http_code}' -X DELETE -H "Authorization: Bearer $BOB" "$TZL/cloudapi/1.0.0/entities/$ID"
"""

# The line of the operator's orderly shutdown, its last.
ORDERLY_END = "Wait completed, proceeding to shutdown the manager"


class Run:
    """One run of scripts/run-local, read to its last line (or to the first line that starts with `until`)."""

    def __init__(self, config, args="--zap-devel", path=None, timeout=240, run_dir=None, until=LAST_LINE):
        self.own_dir = run_dir is None
        self.dir = run_dir or tempfile.mkdtemp(prefix="run_local_test_")
        env = dict(os.environ, BUILD=BUILD, RUN=self.dir, CONFIG=config, ARGS=args)
        if path is not None:
            env["PATH"] = path
        self.proc = subprocess.Popen(["scripts/run-local"], cwd=SOURCE, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []
        deadline = time.monotonic() + timeout
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if until in line or LAST_LINE in line or time.monotonic() > deadline:
                break
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        self.after = []  # what it printed after the lines read, once stopped
        self.operator_log = ""  # the operator's log once stopped
        self.last_counts = None  # the counts of its last "error lines:" line, once stopped: [(said, found)]

    def out(self):
        return "\n".join(self.lines)

    def field(self, label):
        for line in self.lines:
            if line.startswith(label):
                return line[len(label):].strip()
        return None

    def error_lines(self):
        """The error lines of every operator log the run names, for a failure's message."""
        found = []
        for path in re.findall(r"\d+ in ([^,\s]+)", self.field("error lines:") or ""):
            try:
                with open(path) as f:
                    found += [l.rstrip("\n") for l in f if re.search(ERROR_LINE, l)]
            except OSError as e:
                found.append(str(e))
        return "\n".join(found)

    def kubectl(self, *args):
        return subprocess.run(["kubectl", "--kubeconfig", self.kubeconfig, *args], capture_output=True, text=True)

    def await_field(self, kind, ns, jsonpath, want, seconds=60):
        got = None
        for _ in range(seconds * 10):
            got = self.kubectl("get", kind, "-n", ns, "-o", "jsonpath=" + jsonpath).stdout
            if got == want:
                return True
            time.sleep(0.1)
        return False

    def children(self):
        """The pid and command line of each process the script started."""
        return descendants(self.proc.pid)

    def read_rest(self):
        """Everything the script prints until it ends."""
        self.after += [l.rstrip("\n") for l in self.proc.stdout]

    def stop(self):
        """Ctrl-C as a terminal sends it, to the whole process group; the exit status."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            rc = self.proc.wait()
        self.read_rest()
        self.proc.stdout.close()
        try:
            with open(os.path.join(self.dir, "operator.log"), errors="replace") as f:
                self.operator_log = f.read()
        except OSError:
            pass
        last = [l for l in self.after if l.startswith("error lines:")]
        if last:
            self.last_counts = []
            for said, path in re.findall(r"(\d+) in ([^,\s]+)", last[-1]):
                with open(path, errors="replace") as f:
                    self.last_counts.append((int(said), sum(1 for l in f if re.search(ERROR_LINE, l))))
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return rc


def printed_commands(run, labels):
    """The commands the run printed under each of `labels` ("  label: command   (what it does)")."""
    commands = {}
    for line in run.lines:
        m = re.match(r"^  (%s): +(.*?)(   \(.*\))?$" % "|".join(map(re.escape, labels)), line)
        if m:
            commands[m.group(1)] = m.group(2)
    return commands


def bash(cmd):
    return subprocess.run(["bash", "-c", cmd], cwd=SOURCE, capture_output=True, text=True)


def await_true(check, seconds=60):
    for _ in range(seconds * 10):
        if check():
            return True
        time.sleep(0.1)
    return False


def fake_get(run, path):
    """GET `path` of the fake platform's own routes, decoded; None when it failed."""
    url = re.match(r"^(\S+)", run.field("TZL platform:") or "").group(1)
    r = subprocess.run(["curl", "-sf", url + path], capture_output=True, text=True)
    return json.loads(r.stdout) if r.returncode == 0 else None


def fake_objects(run, kind):
    """The entities of a kind the fake platform holds, through its own list route."""
    return fake_get(run, "/fake/objects/" + kind)


class Modes(unittest.TestCase):
    """What every mode prints alike, and how each stops on Ctrl-C."""

    def assert_prints_alike(self, run, restored=None):
        out = run.out()
        self.assertIn(LAST_LINE, out)
        self.assertNotIn("run-local:", out, "no step fell short")
        # Where it runs and what it does, before the samples take their seconds.
        self.assertRegex(run.lines[0], r"^Local cluster: +http://127\.0\.0\.1:\d+ +\(kubeconfig %s\)$"
                         % re.escape(run.kubeconfig))
        # Every Ready line, then its hosts one per line.
        ready = [i for i, l in enumerate(run.lines) if re.match(r"^MVInstance .*: Ready", l)]
        self.assertTrue(ready, out)
        start = [i for i, l in enumerate(run.lines) if l.startswith("Applying the samples: ")]
        self.assertTrue(start and start[0] < min(i for i, l in enumerate(run.lines) if l.startswith("MVProvisioning")), out)
        for i in ready:
            self.assertRegex(run.lines[i], r", at:$")
            self.assertRegex(run.lines[i + 1], r"^    [^\s,]+:\d+$")
        if restored:
            self.assertIn(restored + ": Ready, MySQL ", out)
        self.assertRegex(run.field("health:") or "", r"^http://127\.0\.0\.1:\d+/healthz")
        self.assertRegex(run.field("metrics:") or "", r"^http://127\.0\.0\.1:\d+/metrics$")
        self.assertRegex(run.field("error lines:") or "", ZERO_ERROR_LINES, run.error_lines())

    def assert_again(self, run, backup_done, restore_done):
        """The "do it again" commands, each tried; `backup_done(name)`, `restore_done(name)` tell when."""
        commands = printed_commands(run, ["a backup", "a scheduled backup", "a restore"])
        self.assertEqual(sorted(commands), ["a backup", "a restore", "a scheduled backup"])
        for what, cmd in commands.items():
            r = bash(cmd)
            self.assertEqual(r.returncode, 0, what + ": " + r.stdout + r.stderr)
            self.assertNotIn("unchanged", r.stdout, what)
        self.assertTrue(await_true(lambda: backup_done("orders-backup-2")))
        self.assertTrue(await_true(lambda: backup_done("orders-nightly-2")))
        self.assertTrue(await_true(lambda: restore_done("orders-restore-2")))

    def by_hand(self, run, labels, session="a session"):
        """The REST commands the run printed, each run after its session's."""
        commands = printed_commands(run, [session] + labels)
        self.assertEqual(sorted(commands), sorted([session] + labels))
        return lambda label: bash(commands[session] + "\n" + commands[label])

    def assert_stops_in_order(self, run, children):
        """Ctrl-C: each child stopped once, the operator through its orderly shutdown, each end said."""
        self.assertEqual(run.stop(), 130, "\n".join(run.after))
        after = "\n".join(run.after)
        self.assertIn("maravels-operator: exit status 0, after its orderly shutdown", after)
        for child in children:
            self.assertIn("  %s: exit status 0" % child, after)
        self.assertIn(ORDERLY_END, run.operator_log.strip().splitlines()[-1])
        # The last word is the count as the logs end, each log's own.
        self.assertTrue(run.after[-1].startswith("error lines:"), after)
        self.assertEqual([said for said, _ in run.last_counts], [found for _, found in run.last_counts], after)


class TenantMode(Modes):
    """The in-cluster tenant mode with the console log form: every promise of its output kept."""

    def test_every_line_holds_and_every_printed_command_does_it_again(self):
        run = Run("config/samples/operator-config.yaml")
        try:
            self.assert_prints_alike(run, restored="MVInstance tzl-mv-workloads/orders-restored")
            self.assertIn("BXR kinds: 25 served", run.out())
            def phase(kind, name):
                return run.kubectl("get", kind, "-A", "-o",
                                   'jsonpath={.items[?(@.metadata.name=="%s")].status.phase}' % name).stdout

            self.assert_again(run, lambda n: phase("mvbackups", n) == "Succeeded",
                              lambda n: phase("mvrestores", n) == "Succeeded")
            # The status of the cluster names the ingress the local cluster serves.
            self.assertEqual(run.kubectl("get", "pods", "-n", "tenant-a", "--no-headers").returncode, 0)
            # A fault tried by hand, an instance of a type no driver serves: an error line the stop counts.
            redis = bash("sed -e 's/^  name: mysql-sample$/  name: cache/' -e 's/solutionType: MySQL/solutionType: Redis/' "
                         "config/samples/mvinstance-mysql.yaml | kubectl --kubeconfig %s apply -f -" % run.kubeconfig)
            self.assertEqual(redis.returncode, 0, redis.stderr)
            def logged():
                with open(os.path.join(run.dir, "operator.log"), errors="replace") as f:
                    return "solution type Redis is not supported" in f.read()
            self.assertTrue(await_true(logged))
            # A backup outside the workloads namespace runs, and its status says no restore can read it.
            outside = bash("sed -e 's/^  name: orders-backup$/  name: mysql-sample-backup/' "
                           "-e 's/^  namespace: tzl-mv-workloads$/  namespace: tenant-a/' "
                           "-e 's/^    name: orders$/    name: mysql-sample/' config/samples/mvbackup-mysql.yaml "
                           "| kubectl --kubeconfig %s apply -f -" % run.kubeconfig)
            self.assertEqual(outside.returncode, 0, outside.stderr)
            def restorable():
                return run.kubectl("get", "mvbackup/mysql-sample-backup", "-n", "tenant-a", "-o",
                                   'jsonpath={.status.phase} {.status.conditions[?(@.type=="Restorable")].status}'
                                   ' {.status.conditions[?(@.type=="Restorable")].reason}').stdout
            self.assertTrue(await_true(lambda: restorable() == "Succeeded False OutsideWorkloadsNamespace"),
                            restorable())
        finally:
            self.assert_stops_in_order(run, ["kube-memcluster"])
        self.assertGreater(run.last_counts[0][0], 0, "the fault's line counted at the stop")


def descendants(pid):
    """The pid and command line of every process under `pid`."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open("/proc/%d/cmdline" % child) as c:
                    found[child] = c.read().replace("\0", " ")
            except OSError:
                continue
            found.update(descendants(child))
    return found


class RunLifecycle(unittest.TestCase):
    """A run directory serves one run; an operator that ends ends the run; Ctrl-C with the output piped."""

    def test_a_second_run_in_the_same_directory_is_refused_and_the_first_kept(self):
        first = Run("config/samples/operator-config.yaml", until="Applying the samples", timeout=60)
        try:
            with open(first.kubeconfig) as f:
                kubeconfig = f.read()
            second = Run("config/samples/operator-config.yaml", run_dir=first.dir, timeout=30)
            self.assertIn("run-local: another run is using %s" % first.dir, second.out())
            self.assertEqual(second.stop(), 1)
            with open(first.kubeconfig) as f:
                self.assertEqual(f.read(), kubeconfig, "the first run's kubeconfig is its own still")
            self.assertIsNone(first.proc.poll())
        finally:
            first.stop()

    def test_an_operator_that_ends_is_reported_and_the_rest_stopped(self):
        run = Run("config/samples/operator-config.yaml", until="Applying the samples", timeout=60)
        try:
            children = run.children()
            operator = [p for p, cmd in children.items() if "maravels-operator" in cmd]
            cluster = [p for p, cmd in children.items() if "kube-memcluster" in cmd]
            self.assertEqual((len(operator), len(cluster)), (1, 1), children)
            os.kill(operator[0], signal.SIGKILL)
            self.assertEqual(run.proc.wait(timeout=60), 128 + signal.SIGKILL)
            run.read_rest()
            after = "\n".join(run.after)
            said = "run-local: the operator ended during the run, killed by signal KILL, without its orderly " \
                   "shutdown; the last lines of its log, %s/operator.log:" % run.dir
            self.assertIn(said, run.after)
            tail = run.after[run.after.index(said) + 1:run.after.index("Stopping (Ctrl-C again kills what is left):")]
            with open(os.path.join(run.dir, "operator.log")) as f:
                self.assertEqual(tail, f.read().splitlines()[-20:])
            self.assertIn("  kube-memcluster: exit status 0", after)
            self.assertFalse(os.path.exists("/proc/%d" % cluster[0]), "the cluster stopped")
        finally:
            run.stop()


    def test_a_sample_that_does_not_apply_ends_the_run(self):
        # A kubectl whose applies fail as one that cannot read the server's OpenAPI document did.
        bin_dir = tempfile.mkdtemp(prefix="run_local_path_")
        try:
            with open(os.path.join(bin_dir, "kubectl"), "w") as f:
                f.write('#!/bin/bash\ncase " $* " in *" apply "*) echo "Error from server (NotFound): the server could '
                        'not find the requested resource" >&2; exit 1;; esac\nexec %s "$@"\n' % shutil.which("kubectl"))
            os.chmod(os.path.join(bin_dir, "kubectl"), 0o755)
            start = time.monotonic()
            run = Run("config/samples/operator-config.yaml", path=bin_dir + ":" + os.environ["PATH"], timeout=120,
                      until="run-local: could not apply")
            run.read_rest()
            self.assertEqual(run.proc.wait(timeout=60), 1, run.out() + "\n".join(run.after))
            self.assertLess(time.monotonic() - start, 60, "it ended instead of waiting")
            out = run.out() + "\n" + "\n".join(run.after)
            self.assertIn("run-local: could not apply config/samples/namespaces.yaml, so the run ends here; kubectl "
                          "said:\nError from server (NotFound): the server could not find the requested resource", out)
            self.assertEqual(out.count("could not apply"), 1, out)
            self.assertIn("  maravels-operator: exit status 0, after its orderly shutdown", out)
            self.assertIn("  kube-memcluster: exit status 0", out)
            run.stop()
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)

    def test_ctrl_c_stops_every_process_when_the_output_pipe_ends_too(self):
        # "make run | tee log": the terminal's Ctrl-C ends the pipe's reader as well.
        env = dict(os.environ, BUILD=BUILD, RUN=tempfile.mkdtemp(prefix="run_local_test_"),
                   CONFIG="config/samples/operator-config.yaml")
        proc = subprocess.Popen(["bash", "-c", "scripts/run-local | cat"], cwd=SOURCE, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        started = {}
        try:
            for line in proc.stdout:
                if line.startswith("Applying the samples") or LAST_LINE in line:
                    break
            started = {p: cmd for p, cmd in descendants(proc.pid).items()
                       if "maravels-operator" in cmd or "kube-memcluster" in cmd}
            self.assertEqual(len(started), 2, started)
            os.killpg(proc.pid, signal.SIGINT)
            proc.wait(timeout=60)
            self.assertTrue(await_true(lambda: not any(os.path.exists("/proc/%d" % p) for p in started), 30),
                            "still running: %s" % [c for p, c in started.items() if os.path.exists("/proc/%d" % p)])
        finally:
            for p in list(started) + (list(descendants(proc.pid)) if proc.poll() is None else []):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            proc.stdout.close()
            shutil.rmtree(env["RUN"], ignore_errors=True)


class EntityStoreMode(Modes):
    """The entity-store mode: the tenant mode's lines, real metering and telemetry figures, driven by hand (a
    second owner too)."""

    def test_every_line_holds_and_the_entities_can_be_driven_by_hand(self):
        run = Run("config/samples/operator-config-rde.yaml")
        try:
            self.assert_prints_alike(run, restored="MVInstance entity orders-restored")
            out = run.out()
            self.assertIn("operator.1.log", run.field("error lines:"), "the first start's log counted too")
            self.assertIn("MVBackupLocation entity s3-sample: MySQLBackupLocation, PostgresBackupLocation", out)
            m = re.search(r"newest (\d+)m CPU (\d+(\.\d)?)(Mi|Gi) memory", out)
            self.assertIsNotNone(m, out)
            self.assertGreater(int(m.group(1)), 0)
            self.assertGreater(float(m.group(2)), 0)

            def entity(kind, name, path):
                for e in fake_objects(run, kind) or []:
                    if e["name"] == name:
                        v = e["entity"]
                        for key in path:
                            v = v.get(key, {}) if isinstance(v, dict) else {}
                        return v
                return None

            self.assert_again(run, lambda n: entity("MVBackup", n, ["status", "phase"]) == "Succeeded",
                              lambda n: entity("MVRestore", n, ["status", "phase"]) == "Succeeded")
            rest = self.by_hand(run, ["list", "change", "delete"])
            r = rest("list")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"(?m)^urn:pellix:entity:\S+  mysql-sample$")
            self.assertEqual(rest("change").returncode, 0)
            self.assertTrue(run.await_field("mysql/mysql-sample", "tzl-mv-workloads", "{.spec.members}", "3"))
            self.assertEqual(rest("delete").returncode, 0)
            self.assertTrue(await_true(lambda: entity("MVInstance", "quolm-sample", []) is None))
            self.assertTrue(await_true(lambda: run.kubectl("get", "quolmoclusters", "-n", "tzl-mv-workloads",
                                                           "-o", "name").stdout == ""))
            self.assertNotIn("quolm-sample", rest("list").stdout)
            self.assert_second_owner(run)
        finally:
            self.assert_stops_in_order(run, ["fake-tzl", "fake-collector", "kube-memcluster"])

    def assert_second_owner(self, run):
        """bob's commands and the refusals the run printed, each tried."""
        bob_id = (fake_get(run, "/fake/users/bob") or {}).get("id")
        self.assertTrue(bob_id)

        def owned(name, by_bob):
            found = [e for e in fake_objects(run, "MVInstance") or [] if e["name"] == name
                     and (e.get("owner", {}).get("id") == bob_id) == by_bob]
            return found[0] if len(found) == 1 else None

        def annotation(e, key):
            return ((e or {}).get("entity", {}).get("metadata", {}).get("annotations") or {}).get(key)

        def ready(e):
            conditions = (e or {}).get("entity", {}).get("status", {}).get("conditions") or []
            return any(c.get("type") == "Ready" and c.get("status") == "True" for c in conditions)

        bob = self.by_hand(run, ["bob's own", "a namesake", "why"], session="bob's session")
        r = bob("bob's own")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(await_true(lambda: ready(owned("bobdb", True))), owned("bobdb", True))
        self.assertTrue(run.await_field("mysql/bobdb", "tzl-mv-workloads", "{.metadata.name}", "bobdb"))
        r = bob("a namesake")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(await_true(lambda: annotation(owned("postgres-sample", True), "tzl-mv-meta/conflict") == "true"),
                        owned("postgres-sample", True))
        # Marked and told in one write: his namesake's status says why.
        r = bob("why")
        self.assertEqual((r.returncode, r.stdout.strip()),
                         (0, "NameHeldByAnotherEntity: the name postgres-sample is held by another MVInstance; "
                             "this one is left alone"), r.stderr)
        theirs = owned("postgres-sample", False)
        self.assertTrue(ready(theirs), theirs)
        self.assertIsNone(annotation(theirs, "tzl-mv-meta/conflict"))
        postgres = json.loads(run.kubectl("get", "postgres/postgres-sample", "-n", "tzl-mv-workloads", "-o", "json").stdout)
        self.assertIn(theirs["id"], postgres["metadata"]["annotations"]["tzl-mv-meta/owner-references"])

        # As the platform would: he reads the operator user's entities, their secure fields masked, and may
        # not change them.
        bob_session = printed_commands(run, ["bob's session"])["bob's session"]
        r = bash(bob_session + "\n" + BOB_READS_THE_LOCATION)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "maravels-backups ******"), r.stderr)
        r = bash(bob_session + "\n" + BOB_DELETES_MYSQL_SAMPLE)
        self.assertEqual(r.stdout.strip(), "403", r.stderr)
        self.assertIsNotNone(owned("mysql-sample", False))

        faults = printed_commands(run, ["forbid grants", "allow grants", "forbid full form", "allow full form"])
        self.assertEqual(len(faults), 4, faults)

        def fault(label):
            r = bash(faults[label])
            self.assertEqual(r.returncode, 0, label + ": " + r.stdout + r.stderr)
            return json.loads(r.stdout)

        bobdb = [owned("bobdb", True)["id"]]
        self.assertEqual(fault("forbid grants"), {"forbidden": bobdb})
        self.assertEqual(fault("allow grants"), {"allowed": bobdb})
        # With its full form refused, an edit of the location waits; once
        # allowed, it reaches the engine's location.
        bucket = "{.spec.storage.s3.bucket}"
        self.assertTrue(run.await_field("mysqlbackuplocation/s3-sample", "tzl-mv-workloads", bucket, "maravels-backups"))
        self.assertEqual(len(fault("forbid full form")["forbidden"]), 1)
        session = printed_commands(run, ["a session"])["a session"]
        r = bash(session + "\n" + EDIT_LOCATION_BUCKET)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        time.sleep(8)  # four polls of the kind
        self.assertEqual(run.kubectl("get", "mysqlbackuplocation/s3-sample", "-n", "tzl-mv-workloads", "-o",
                                     "jsonpath=" + bucket).stdout, "maravels-backups")
        self.assertEqual(len(fault("allow full form")["allowed"]), 1)
        self.assertTrue(run.await_field("mysqlbackuplocation/s3-sample", "tzl-mv-workloads", bucket, "edited"))

    def test_a_missing_tool_stops_it_before_anything_starts(self):
        bin_dir = tempfile.mkdtemp(prefix="run_local_path_")
        try:
            for tool in ("bash", "sed", "awk", "grep", "cat", "mkdir", "rm", "dirname", "seq", "sleep", "kubectl",
                         "curl", "env"):
                found = shutil.which(tool)
                if found:
                    os.symlink(found, os.path.join(bin_dir, tool))
            start = time.monotonic()
            run = Run("config/samples/operator-config-rde.yaml", path=bin_dir, timeout=30)
            self.assertIn("run-local: this mode needs jq, which is not on the PATH (scripts/install-deps installs it)",
                          run.out())
            self.assertLess(time.monotonic() - start, 10)
            self.assertFalse(os.path.exists(os.path.join(run.dir, "cluster.log")), "nothing started")
            self.assertEqual(run.stop(), 1)
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)


class InstallDeps(unittest.TestCase):
    """scripts/install-deps: Debian's kubectl installed only where no kubectl is on the PATH, and unpacked into the
    build tree for the kubectl tests, once, and with nothing fetched when it is there."""

    def test_kubectl_installed_where_none_is_and_unpacked_once(self):
        install = "install -y -qq --no-install-recommends kubernetes-client"
        download = "download -qq kubernetes-client"
        cases = [
            # (what, a kubectl on the PATH, unpacked before, the registry reached, the calls wanted, the warning)
            ("a kubectl on the PATH", True, False, True, [download], None),
            ("none on the PATH", False, False, True, ["update -qq", install, download], None),
            ("unpacked before, offline", True, True, False, [], None),
            ("offline", True, False, False, [download, "update -qq"], "could not fetch Debian's kubectl"),
        ]
        for what, kubectl_there, unpacked, online, want_calls, warning in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as bin_dir, \
                    tempfile.TemporaryDirectory() as build:
                log = os.path.join(bin_dir, "apt-get.log")
                stubs = {
                    # Every build package present: what is missing is kubectl's alone.
                    "dpkg-query": 'case "$*" in *kubernetes-client*) ;; *) echo "install ok installed";; esac',
                    "apt-get": 'echo "$*" >>%s; %s' % (log, 'case "$1" in download) touch kubernetes-client_1.20_amd64.deb;; '
                                                          'esac' if online else "exit 100"),
                    "dpkg-deb": 'mkdir -p "$3/usr/bin" && echo "#!/bin/sh" >"$3/usr/bin/kubectl" && '
                                'chmod +x "$3/usr/bin/kubectl"',
                    "sudo": 'exec "$@"',
                }
                if kubectl_there:
                    stubs["kubectl"] = "exit 0"
                for name, body in stubs.items():
                    with open(os.path.join(bin_dir, name), "w") as f:
                        f.write("#!/bin/bash\n" + body + "\n")
                    os.chmod(os.path.join(bin_dir, name), 0o755)
                for tool in ("bash", "grep", "id", "env", "mktemp", "chmod", "rm", "mkdir", "mv", "touch"):
                    os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
                unpacked_kubectl = os.path.join(build, "kubectl-1.20", "kubectl")
                if unpacked:
                    os.makedirs(os.path.dirname(unpacked_kubectl))
                    with open(unpacked_kubectl, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(unpacked_kubectl, 0o755)
                r = subprocess.run(["scripts/install-deps"], cwd=SOURCE, env=dict(os.environ, PATH=bin_dir, BUILD=build),
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                calls = []
                if os.path.exists(log):
                    with open(log) as f:
                        calls = f.read().splitlines()
                self.assertEqual(calls, want_calls, r.stdout + r.stderr)
                if warning:
                    self.assertIn(warning, r.stderr)
                    self.assertFalse(os.path.exists(unpacked_kubectl))
                else:
                    self.assertTrue(os.access(unpacked_kubectl, os.X_OK), r.stdout + r.stderr)


class WhatTheBinarySays(unittest.TestCase):
    """The operator's --help and the README name every environment variable the code reads; the help claims no
    flag that overrides the file."""

    def test_help_and_readme_name_what_the_binary_reads(self):
        names = set()
        for root, _, files in os.walk(os.path.join(SOURCE, "src")):
            for name in files:
                if not name.endswith((".cpp", ".h")) or "_test" in name:
                    continue
                with open(os.path.join(root, name)) as f:
                    text = f.read()
                names.update(re.findall(r'(?:getenv|Getenv|Env)\("([A-Z][A-Z0-9_]+)"\)', text))
                names.update(re.findall(r'kEnv\w+ = "([A-Z][A-Z0-9_]+)"', text))
        self.assertIn("TZL_API_TOKEN", names)
        self.assertIn("MV_SERVICE_ACCOUNT_CA_FILE", names)
        r = subprocess.run([os.path.join(BUILD, "src/main/maravels-operator"), "--help"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        for where, text in (("--help", r.stdout), ("README.md", readme)):
            for name in sorted(names):
                shown = "MV_TEST_*" if name.startswith("MV_TEST_") else name
                self.assertIn(shown, text, "%s does not name %s" % (where, name))
        self.assertNotIn("Command-line flags override", r.stdout)


class ProviderMode(Modes):
    """The provider mode: the BXR's clusters of the tenant's instance entities, driven by hand to the archive."""

    def test_every_line_holds_and_a_deleted_instance_leaves_its_archive(self):
        run = Run("config/samples/operator-config-provider.yaml")
        try:
            self.assert_prints_alike(run)
            # The run deletes the MySQL sample itself: its archive, and no error line.
            self.assertRegex(run.out(), r"MVInstance entity mysql-sample: deleted; its archive is MVArchivedCluster "
                                        r"entity mysql-sample, backup mysql-sample-\w+-final, expires \S+")
            self.assertRegex(run.field("error lines:") or "", ZERO_ERROR_LINES, run.error_lines())
            ns = re.search(r"cluster (tzl-mv-org-\S+)/pg-sample", run.out()).group(1)
            rest = self.by_hand(run, ["list", "change", "delete", "archives"])
            self.assertRegex(rest("list").stdout, r"(?m)^urn:pellix:entity:\S+  pg-sample$")
            self.assertEqual(rest("change").returncode, 0)
            self.assertTrue(run.await_field("postgrescluster/pg-sample", ns, "{.spec.storageSpace}", "20Gi"))
            self.assertEqual(rest("delete").returncode, 0)
            self.assertTrue(await_true(lambda: '"name": "pg-sample"' in rest("archives").stdout))
        finally:
            self.assert_stops_in_order(run, ["bxr-fake-gateway", "fake-tzl", "fake-collector", "kube-memcluster"])


if __name__ == "__main__":
    if shutil.which("kubectl") is None:
        print("kubectl is not installed: skipping the run-local checks")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
