// Checks rendered Kubernetes manifests without a cluster: every object against the Kubernetes
// API schema (kubernetes-models validates its own objects), then what the proxy needs of them
// (probes of the health routes on the metrics port, ports and scrape annotations that match the
// settings, the security context, a grace period longer than the drain, selectors that
// select). With --self-test it also breaks the
// objects one way at a time and fails unless each break is caught.
//   node validate.mjs RENDERED.yaml [--self-test]
//   node validate.mjs --render KUSTOMIZATION_DIR   (a stand-in for kubectl kustomize: resources
//                                                   and images only, which is all ours use)
import fs from "node:fs";
import path from "node:path";
import { parseAllDocuments, stringify } from "yaml";

function readDocs(text) {
    return parseAllDocuments(text)
        .map((d) => {
            if (d.errors.length) throw new Error(d.errors.map(String).join("; "));
            return d.toJSON();
        })
        .filter((o) => o != null);
}

function render(dir) {
    const k = readDocs(fs.readFileSync(path.join(dir, "kustomization.yaml"), "utf8"))[0];
    let docs = [];
    for (const r of k.resources ?? []) {
        const p = path.join(dir, r);
        docs = docs.concat(fs.statSync(p).isDirectory() ? render(p) : readDocs(fs.readFileSync(p, "utf8")));
    }
    for (const img of k.images ?? []) {
        for (const o of docs) {
            for (const c of o.spec?.template?.spec?.containers ?? []) {
                if (c.image === img.name) c.image = `${img.newName ?? img.name}:${img.newTag}`;
            }
        }
    }
    return docs;
}

async function schemaErrors(o) {
    const [group, version] = o.apiVersion.includes("/") ? o.apiVersion.split("/") : [null, o.apiVersion];
    const modulePath = `kubernetes-models/${group ? `${group}/` : ""}${version}/${o.kind}`;
    let mod;
    try {
        mod = await import(modulePath);
    } catch {
        return [`${o.kind} ${o.apiVersion}: not a Kubernetes API object`];
    }
    try {
        new mod[o.kind](o).validate();
        return [];
    } catch (e) {
        return [`${o.kind}/${o.metadata?.name}: ${e.message}`];
    }
}

const quantity = (q) => {
    const m = /^([0-9.]+)(m|Ki|Mi|Gi)?$/.exec(String(q));
    if (!m) return NaN;
    return Number(m[1]) * (m[2] ? { m: 1e-3, Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3 }[m[2]] : 1);
};
const selects = (selector, labels) =>
    !!selector && Object.entries(selector).every(([k, v]) => labels?.[k] === v);

// What the proxy needs of the objects; returns the faults found.
function proxyFaults(docs) {
    const faults = [];
    const fail = (text) => faults.push(text);
    const settings = docs.find((o) => o.kind === "ConfigMap")?.data ?? {};
    const workloads = docs.filter((o) => o.kind === "Deployment" || o.kind === "DaemonSet");
    if (workloads.length !== 1) fail(`want one Deployment or DaemonSet, got ${workloads.length}`);
    for (const w of workloads) {
        const name = `${w.kind}/${w.metadata.name}`;
        const pod = w.spec.template;
        if (!selects(w.spec.selector?.matchLabels, pod.metadata?.labels)) fail(`${name}: its selector does not select its pods`);
        const podSpec = pod.spec;
        if (podSpec.securityContext?.runAsNonRoot !== true) fail(`${name}: runAsNonRoot is not true`);
        if (!(podSpec.securityContext?.runAsUser > 0)) fail(`${name}: runAsUser is not a non-root user`);
        const drain = Number(settings.STOP_DELAY ?? 0) + Number(settings.TCP_READ_TIMEOUT ?? 60) + 5;
        if (!(podSpec.terminationGracePeriodSeconds > drain))
            fail(`${name}: terminationGracePeriodSeconds ${podSpec.terminationGracePeriodSeconds} is not longer than the drain (${drain} s)`);
        const c = (podSpec.containers ?? []).find((x) => x.name === "wexa-proxy");
        if (!c) { fail(`${name}: no container wexa-proxy`); continue; }
        if (!c.image || c.image.endsWith(":latest") || !c.image.includes(":")) fail(`${name}: image ${c.image} has no fixed tag`);
        const sc = c.securityContext ?? {};
        if (sc.readOnlyRootFilesystem !== true) fail(`${name}: the root file system is writable`);
        if (sc.allowPrivilegeEscalation !== false) fail(`${name}: privilege escalation is allowed`);
        if (!(sc.capabilities?.drop ?? []).includes("ALL")) fail(`${name}: capabilities are not all dropped`);
        if (!(c.volumeMounts ?? []).some((m) => m.mountPath === "/tmp")) fail(`${name}: no writable /tmp for the CPU profile`);
        for (const kind of ["requests", "limits"]) {
            for (const r of ["cpu", "memory"]) {
                if (!c.resources?.[kind]?.[r]) fail(`${name}: no ${r} ${kind}`);
            }
        }
        for (const r of ["cpu", "memory"]) {
            if (!(quantity(c.resources?.requests?.[r]) <= quantity(c.resources?.limits?.[r]))) fail(`${name}: ${r} request above its limit`);
        }
        if (!(c.envFrom ?? []).some((e) => docs.some((o) => o.kind === "ConfigMap" && o.metadata.name === e.configMapRef?.name)))
            fail(`${name}: takes its settings from no ConfigMap of these manifests`);
        const port = (n) => (c.ports ?? []).find((p) => p.name === n || p.containerPort === n);
        const want = [["packets-udp", settings.LISTEN_UDP ?? "8641", "UDP"], ["packets-tcp", settings.LISTEN_TCP ?? "8651", "TCP"], ["api", settings.API_PORT ?? "8080", "TCP"]];
        for (const [n, number, proto] of want) {
            const p = port(n);
            if (!p || String(p.containerPort) !== String(number).split(",")[0] || (p.protocol ?? "TCP") !== proto)
                fail(`${name}: port ${n} is not ${number}/${proto} as the settings say`);
        }
        // The metrics listener: METRICS_ADDR from the container's env (which wins) or the
        // ConfigMap, host:port with an empty host or a bracketed IPv6 literal.
        const metricsAddr = (c.env ?? []).find((e) => e.name === "METRICS_ADDR")?.value ?? settings.METRICS_ADDR ?? "";
        const metricsPort = /^(\[[0-9a-fA-F:.]+\]|[^:\[\]]*):([0-9]+)$/.exec(metricsAddr)?.[2];
        if (!metricsPort) fail(`${name}: METRICS_ADDR "${metricsAddr}" sets no metrics listener`);
        const mp = port("metrics");
        if (!mp || String(mp.containerPort) !== metricsPort || (mp.protocol ?? "TCP") !== "TCP")
            fail(`${name}: port metrics is not ${metricsPort}/TCP as METRICS_ADDR says`);
        const host = metricsAddr.slice(0, metricsAddr.lastIndexOf(":"));
        if (host !== "" && host !== "0.0.0.0" && host !== "[::]") fail(`${name}: METRICS_ADDR "${metricsAddr}" is not on every address of the pod, where the kubelet probes`);
        for (const [probe, path] of [["readinessProbe", "/readyz"], ["livenessProbe", "/livez"]]) {
            const g = c[probe]?.httpGet;
            const p = g && port(g.port);
            if (!g || g.path !== path || !p || p.name !== "metrics") fail(`${name}: ${probe} is not an HTTP GET of ${path} on the metrics port`);
        }
        const notes = pod.metadata?.annotations ?? {};
        if (notes["prometheus.io/scrape"] !== "true" || notes["prometheus.io/port"] !== metricsPort || (notes["prometheus.io/path"] ?? "/metrics") !== "/metrics")
            fail(`${name}: the prometheus.io annotations do not lead to /metrics on port ${metricsPort}`);
        for (const s of docs.filter((o) => o.kind === "Service")) {
            if (!selects(s.spec.selector, pod.metadata?.labels)) fail(`Service/${s.metadata.name}: selects no pod of ${name}`);
            if (s.spec.type === "LoadBalancer" && s.spec.externalTrafficPolicy !== "Local")
                fail(`Service/${s.metadata.name}: SNAT would replace the senders' addresses (externalTrafficPolicy is not Local)`);
            for (const sp of s.spec.ports ?? []) {
                const p = port(sp.targetPort ?? sp.port);
                if (!p || (p.protocol ?? "TCP") !== (sp.protocol ?? "TCP")) fail(`Service/${s.metadata.name}: port ${sp.name} leads to no ${sp.protocol} port of the pod`);
            }
        }
        for (const b of docs.filter((o) => o.kind === "PodDisruptionBudget")) {
            if (!selects(b.spec.selector?.matchLabels, pod.metadata?.labels)) fail(`PodDisruptionBudget/${b.metadata.name}: selects no pod of ${name}`);
        }
    }
    return faults;
}

async function allFaults(docs) {
    let faults = [];
    for (const o of docs) faults = faults.concat(await schemaErrors(o));
    return faults.concat(proxyFaults(docs));
}

// Breaks that must be caught: the schema's and ours.
const workloadOf = (docs) => docs.find((o) => o.kind === "Deployment" || o.kind === "DaemonSet");
const containerOf = (docs) => workloadOf(docs).spec.template.spec.containers[0];
const breaks = [
    ["a container port that is not a number", (d) => { containerOf(d).ports[0].containerPort = "eighty"; }],
    ["a pod without containers", (d) => { delete workloadOf(d).spec.template.spec.containers; }],
    ["a Service port protocol that does not exist", (d) => { d.find((o) => o.kind === "Service").spec.ports[0].protocol = "QUIC"; }],
    ["an unknown kind", (d) => { d.find((o) => o.kind === "ConfigMap").kind = "ConfigMapp"; }],
    ["no readiness probe", (d) => { delete containerOf(d).readinessProbe; }],
    ["a liveness probe on the packet port", (d) => { containerOf(d).livenessProbe.httpGet.port = "packets-tcp"; }],
    ["a readiness probe that stays ready through the drain", (d) => { containerOf(d).readinessProbe.httpGet.path = "/livez"; }],
    ["no metrics listener", (d) => { containerOf(d).env = containerOf(d).env.filter((e) => e.name !== "METRICS_ADDR"); }],
    ["a metrics listener on loopback only", (d) => { containerOf(d).env.find((e) => e.name === "METRICS_ADDR").value = "127.0.0.1:9100"; }],
    ["a metrics port the listener does not use", (d) => { containerOf(d).ports.find((p) => p.name === "metrics").containerPort = 9101; }],
    ["scrape annotations on the wrong port", (d) => { workloadOf(d).spec.template.metadata.annotations["prometheus.io/port"] = "8080"; }],
    ["a grace period shorter than the drain", (d) => { workloadOf(d).spec.template.spec.terminationGracePeriodSeconds = 30; }],
    ["a writable root file system", (d) => { containerOf(d).securityContext.readOnlyRootFilesystem = false; }],
    ["capabilities kept", (d) => { containerOf(d).securityContext.capabilities.drop = []; }],
    ["root allowed", (d) => { delete workloadOf(d).spec.template.spec.securityContext.runAsNonRoot; }],
    ["a UDP port the settings do not listen on", (d) => { d.find((o) => o.kind === "ConfigMap").data.LISTEN_UDP = "9641"; }],
    ["a Service that selects nothing", (d) => { d.find((o) => o.kind === "Service").spec.selector = { app: "other" }; }],
    ["a Service that hides the senders' addresses", (d) => { d.find((o) => o.kind === "Service").spec.externalTrafficPolicy = "Cluster"; }],
    ["a memory request above its limit", (d) => { containerOf(d).resources.requests.memory = "1Gi"; }],
    ["no memory limit", (d) => { delete containerOf(d).resources.limits.memory; }],
    ["an image without a tag", (d) => { containerOf(d).image = "localhost/wexa-proxy"; }],
];

async function main() {
    const args = process.argv.slice(2);
    if (args[0] === "--render") {
        process.stdout.write(render(args[1]).map((o) => stringify(o)).join("---\n"));
        return 0;
    }
    const file = args[0];
    const docs = readDocs(fs.readFileSync(file, "utf8"));
    let passed = 0, failed = 0;
    const faults = await allFaults(docs);
    if (faults.length) {
        failed++;
        console.log(`FAIL ${file}: ${docs.length} objects`);
        for (const f of faults) console.log(`     ${f}`);
    } else {
        passed++;
        console.log(`ok   ${file}: ${docs.map((o) => `${o.kind}/${o.metadata.name}`).join(", ")}`);
    }
    if (args.includes("--self-test")) {
        for (const [what, breakIt] of breaks) {
            const broken = structuredClone(docs);
            breakIt(broken);
            const found = await allFaults(broken);
            if (found.length) { passed++; console.log(`ok   caught: ${what} (${found[0]})`); }
            else { failed++; console.log(`FAIL not caught: ${what}`); }
        }
    }
    console.log(`checks: ${passed} passed, ${failed} failed`);
    return failed ? 1 : 0;
}

process.exitCode = await main();
