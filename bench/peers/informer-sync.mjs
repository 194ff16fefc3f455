// The JavaScript client's informer over every ConfigMap of the server named
// by the kubeconfig file in $KUBECONFIG (always an explicit file). Prints
// "sync_ms <ms> items <n>": from the informer's start to its first list
// applied to its cache, then exits.
import * as k8s from '@kubernetes/client-node';

const path = process.env.KUBECONFIG;
if (!path) {
  console.error('KUBECONFIG must name a kubeconfig file');
  process.exit(2);
}
const kc = new k8s.KubeConfig();
kc.loadFromFile(path);
// The client refuses plain HTTP unless TLS checks are off; our local server
// speaks plain HTTP on loopback only, so there is nothing to check.
if (kc.getCurrentCluster()?.server.startsWith('http://')) {
  kc.loadFromOptions({
    clusters: kc.clusters.map((c) => ({ ...c, skipTLSVerify: true })),
    users: kc.users,
    contexts: kc.contexts,
    currentContext: kc.currentContext,
  });
}
const api = kc.makeApiClient(k8s.CoreV1Api);

const start = performance.now();
const informer = k8s.makeInformer(kc, '/api/v1/configmaps', () => api.listConfigMapForAllNamespaces());
let done = false;
informer.on('error', (err) => {
  if (done) return; // the stop aborts the watch
  console.error('informer error:', err?.message ?? err);
  process.exit(1);
});
await informer.start();
const syncMs = performance.now() - start;
console.log(`sync_ms ${syncMs.toFixed(1)} items ${informer.list().length}`);
done = true;
await informer.stop();
process.exit(0);
