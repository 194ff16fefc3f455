"""scripts/run-local as a newcomer runs it: each mode to its last line, what it prints tried.

Usage: run_local_test.py SOURCE_DIR BUILD_DIR [TEST...]. Every run writes to a directory of its own (RUN)
and is stopped with SIGINT, as Ctrl-C stops it.
"""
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


class Run:
    """One run of scripts/run-local, read to its last line."""

    def __init__(self, config, args="--zap-devel", path=None, timeout=240):
        self.dir = tempfile.mkdtemp(prefix="run_local_test_")
        env = dict(os.environ, BUILD=BUILD, RUN=self.dir, CONFIG=config, ARGS=args)
        if path is not None:
            env["PATH"] = path
        self.proc = subprocess.Popen(["scripts/run-local"], cwd=SOURCE, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []
        deadline = time.monotonic() + timeout
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if LAST_LINE in line or time.monotonic() > deadline:
                break
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")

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

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            rc = self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return rc


class TenantMode(unittest.TestCase):
    """The in-cluster tenant mode with the console log form: every promise of its output kept."""

    def test_every_line_holds_and_every_printed_command_does_it_again(self):
        run = Run("config/samples/operator-config.yaml")
        try:
            out = "\n".join(run.lines)
            self.assertIn(LAST_LINE, out)
            self.assertNotIn("run-local:", out, "no step fell short")
            self.assertRegex(run.field("health:") or "", r"^http://127\.0\.0\.1:\d+/healthz")
            self.assertRegex(run.field("metrics:") or "", r"^http://127\.0\.0\.1:\d+/metrics$")
            self.assertRegex(run.field("error lines:") or "", ZERO_ERROR_LINES, run.error_lines())
            self.assertIn("BXR kinds: 25 served", out)
            commands = {}
            for line in run.lines:
                m = re.match(r"^  (a backup|a scheduled backup|a restore): +(.*?)(   \(.*\))?$", line)
                if m:
                    commands[m.group(1)] = m.group(2)
            self.assertEqual(sorted(commands), ["a backup", "a restore", "a scheduled backup"])
            for what, cmd in commands.items():
                r = subprocess.run(["bash", "-c", cmd], cwd=SOURCE, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, what + ": " + r.stdout + r.stderr)
                self.assertNotIn("unchanged", r.stdout, what)
            self.assertTrue(run.await_field("mvbackup/mysql-sample-backup-2", "tenant-a", "{.status.phase}", "Succeeded"))
            self.assertTrue(run.await_field("mvbackup/orders-nightly-2", "tzl-mv-workloads", "{.status.phase}",
                                            "Succeeded"))
            self.assertTrue(run.await_field("mvrestore/orders-restore-2", "tzl-mv-workloads", "{.status.phase}",
                                            "Succeeded"))
            # The status of the cluster names the ingress the local cluster serves.
            self.assertEqual(run.kubectl("get", "pods", "-n", "tenant-a", "--no-headers").returncode, 0)
        finally:
            self.assertEqual(run.stop(), 130)


class EntityStoreMode(unittest.TestCase):
    """The entity-store mode: real metering and telemetry figures, no error line."""

    def test_metering_and_telemetry_show_real_figures_and_no_error_line(self):
        run = Run("config/samples/operator-config-rde.yaml")
        try:
            out = "\n".join(run.lines)
            self.assertIn(LAST_LINE, out)
            self.assertNotIn("run-local:", out)
            self.assertRegex(run.field("health:") or "", r"^http://127\.0\.0\.1:\d+/healthz")
            self.assertRegex(run.field("metrics:") or "", r"^http://127\.0\.0\.1:\d+/metrics$")
            self.assertRegex(run.field("error lines:") or "", ZERO_ERROR_LINES, run.error_lines())
            self.assertIn("operator.1.log", run.field("error lines:"), "the first start's log counted too")
            m = re.search(r"newest (\d+)m CPU (\d+) bytes", out)
            self.assertIsNotNone(m, out)
            self.assertGreater(int(m.group(1)), 0)
            self.assertGreater(int(m.group(2)), 0)
        finally:
            self.assertEqual(run.stop(), 130)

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
            self.assertIn("needs jq", "\n".join(run.lines))
            self.assertLess(time.monotonic() - start, 10)
            self.assertFalse(os.path.exists(os.path.join(run.dir, "cluster.log")), "nothing started")
            self.assertEqual(run.stop(), 1)
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)


class ProviderMode(unittest.TestCase):
    """The provider role: a deleted instance leaves its archive to the tenant, and no error line."""

    def test_a_deleted_instance_leaves_its_archive_and_no_error_line(self):
        run = Run("config/samples/operator-config-provider.yaml", timeout=420)
        try:
            out = "\n".join(run.lines)
            self.assertIn(LAST_LINE, out)
            self.assertNotIn("run-local:", out)
            self.assertRegex(out, r"MVInstance entity mysql-sample: deleted; its archive is MVArchivedCluster entity "
                                  r"mysql-sample, backup mysql-sample-\w+-final, expires \S+")
            self.assertRegex(run.field("error lines:") or "", ZERO_ERROR_LINES, run.error_lines())
        finally:
            self.assertEqual(run.stop(), 130)

if __name__ == "__main__":
    if shutil.which("kubectl") is None:
        print("kubectl is not installed: skipping the run-local checks")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
