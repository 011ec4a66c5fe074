// Checks rendered Kubernetes manifests without a cluster: every object against its API schema
// (kubernetes-models validates its own objects, @kubernetes-models/prometheus-operator the
// operator's), then what the proxy needs of them: probes of the health routes on the metrics
// port, ports, scrape annotations, a NetworkPolicy and a PodMonitor that match the settings,
// the API on loopback, the security context, a memory limit that holds the TCP budget, a stop
// delay and a grace period that cover the drain, selectors that select. With --repo it also
// holds the repository's other words on these figures to them: the PrometheusRule against
// deploy/prometheus/alerts.yml, the README's figures against the manifests', the systemd
// unit's stop timeout against its settings file. With --self-test it breaks the objects and
// those files one way at a time and fails unless each break is caught.
//   node validate.mjs [--self-test] [--repo DIR] RENDERED.yaml...   (their objects together)
//   node validate.mjs --render KUSTOMIZATION_DIR   (a stand-in for kubectl kustomize: resources
//                                                   and images only, which is all ours use)
//   node validate.mjs --prometheus-rule ALERTS.yml (the PrometheusRule made from the rules)
import fs from "node:fs";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";
import { parse, parseAllDocuments, stringify } from "yaml";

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

// The models of custom resources, by API group.
const customModels = { "monitoring.coreos.com": "@kubernetes-models/prometheus-operator" };

async function schemaErrors(o) {
    const [group, version] = o.apiVersion.includes("/") ? o.apiVersion.split("/") : [null, o.apiVersion];
    const modulePath = customModels[group]
        ? `${customModels[group]}/${group}/${version}/${o.kind}`
        : `kubernetes-models/${group ? `${group}/` : ""}${version}/${o.kind}`;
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

const mib = 1024 ** 2;

// What the proxy holds in memory beside the buffers of its held TCP connections, in MiB: about
// 10 idle (RSS of the release build, bench/RESULTS.md), 4 for a UDP reader's own envelopes
// and buffers (the fast path's), about 20 for sends waiting on a stalled TCP target (9500 of
// them measured at some 2 KiB each), and 14 of margin for the allocator's slack and the
// threads' stacks.
const baseMemoryMiB = 48;
// Each UDP reader past the first (UDP_READERS) keeps envelopes and buffers of its own.
const readerMemoryMiB = 4;
// The held TCP connections' buffers: the budget, one packet as large again from the connection
// that may always go on, and that connection's first 64 KiB buffer.
const heldMemoryBytes = (budgetMiB) => 2 * budgetMiB * mib + 64 * 1024;

// What STOP_DELAY must leave beyond the readiness probe's time to see a stopping pod: the
// endpoint change reaching kube-proxy and the load balancer's controller (a few seconds), and
// a cloud balancer's own health check failing (an interval or two of some 5 s).
const balancerMarginSeconds = 10;
// The proxy's TCP_READ_TIMEOUT when none is set.
const tcpReadTimeoutDefault = 60;
// A stop forwards for STOP_DELAY, lets open TCP connections deliver for up to TCP_READ_TIMEOUT,
// then gives sends in flight 5 s.
const drainSeconds = (stopDelay, readTimeout) => Number(stopDelay ?? 0) + Number(readTimeout ?? tcpReadTimeoutDefault) + 5;

const isLoopback = (ip) => /^(127\.[0-9]+\.[0-9]+\.[0-9]+|\[::1\]|::1)$/.test(ip ?? "");
// The ports of a LISTEN_UDP or LISTEN_TCP value: none when the first entry is 0 or below.
const listenPorts = (value) => {
    const ports = String(value).split(",").map((p) => Number(p.trim()));
    return ports[0] > 0 ? ports.filter((p) => p > 0) : [];
};

// What the proxy needs of the objects; returns the faults found.
function proxyFaults(docs) {
    const faults = [];
    const fail = (text) => faults.push(text);
    const workloads = docs.filter((o) => o.kind === "Deployment" || o.kind === "DaemonSet");
    if (workloads.length !== 1) fail(`want one Deployment or DaemonSet, got ${workloads.length}`);
    for (const w of workloads) {
        const name = `${w.kind}/${w.metadata.name}`;
        const pod = w.spec.template;
        if (!selects(w.spec.selector?.matchLabels, pod.metadata?.labels)) fail(`${name}: its selector does not select its pods`);
        const podSpec = pod.spec;
        if (podSpec.securityContext?.runAsNonRoot !== true) fail(`${name}: runAsNonRoot is not true`);
        if (!(podSpec.securityContext?.runAsUser > 0)) fail(`${name}: runAsUser is not a non-root user`);
        const c = (podSpec.containers ?? []).find((x) => x.name === "wexa-proxy");
        if (!c) { fail(`${name}: no container wexa-proxy`); continue; }
        // A setting as the proxy sees it: the container's env wins over the ConfigMap's.
        const configMapNamed = (n) => docs.find((o) => o.kind === "ConfigMap" && o.metadata.name === n);
        const configMap = (c.envFrom ?? []).map((e) => configMapNamed(e.configMapRef?.name)?.data).find((d) => d) ?? {};
        const setting = (n) => (c.env ?? []).find((e) => e.name === n)?.value ?? configMap[n];

        // The targets: a file mounted from a ConfigMap that names main targets, or the settings,
        // never both (the proxy refuses the mix at start).
        const targetsFile = setting("TARGETS_FILE") ?? "";
        if (targetsFile) {
            if (setting("WEXA_TARGETS") || setting("WEXA_MIRROR_TARGETS"))
                fail(`${name}: TARGETS_FILE and WEXA_TARGETS or WEXA_MIRROR_TARGETS both name targets: the proxy refuses to start`);
            const dir = path.posix.dirname(targetsFile);
            const mount = (c.volumeMounts ?? []).find((m) => m.mountPath === dir);
            const volume = mount && (podSpec.volumes ?? []).find((v) => v.name === mount.name);
            const file = volume?.configMap && configMapNamed(volume.configMap.name)?.data?.[path.posix.basename(targetsFile)];
            if (!file) fail(`${name}: TARGETS_FILE ${targetsFile} is not a key of a ConfigMap mounted at ${dir}`);
            else if (!/^\s*targets\s*=\s*\S/m.test(file)) fail(`${name}: the targets file names no main target ("targets = ...")`);
        } else if (!setting("WEXA_TARGETS")) {
            fail(`${name}: neither TARGETS_FILE nor WEXA_TARGETS names the targets`);
        }

        const drain = drainSeconds(setting("STOP_DELAY"), setting("TCP_READ_TIMEOUT"));
        if (!(podSpec.terminationGracePeriodSeconds > drain))
            fail(`${name}: terminationGracePeriodSeconds ${podSpec.terminationGracePeriodSeconds} is not longer than the drain (${drain} s)`);
        const ready = c.readinessProbe ?? {};
        const detection = (ready.periodSeconds ?? 10) * (ready.failureThreshold ?? 3);
        if (!(Number(setting("STOP_DELAY") ?? 0) >= detection + balancerMarginSeconds))
            fail(`${name}: STOP_DELAY ${setting("STOP_DELAY") ?? 0} s leaves no time past the readiness probe's ${detection} s for the endpoints and a balancer (want at least ${detection + balancerMarginSeconds} s)`);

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
        const budget = Number(setting("TCP_HELD_MEMORY_MB"));
        if (!(budget > 0)) {
            fail(`${name}: TCP_HELD_MEMORY_MB is not set: set it so that the memory limit holds twice it plus ${baseMemoryMiB} MiB`);
        } else {
            const readers = Number(setting("UDP_READERS") ?? 1);
            const need = heldMemoryBytes(budget) + (baseMemoryMiB + readerMemoryMiB * (readers - 1)) * mib;
            const limit = quantity(c.resources?.limits?.memory);
            if (!(limit >= need))
                fail(`${name}: the memory limit ${c.resources?.limits?.memory} is below what the proxy may take: ${(need / mib).toFixed(1)} MiB (twice TCP_HELD_MEMORY_MB ${budget}, 64 KiB, and ${baseMemoryMiB} MiB for the rest)`);
        }
        if (!(c.envFrom ?? []).some((e) => docs.some((o) => o.kind === "ConfigMap" && o.metadata.name === e.configMapRef?.name)))
            fail(`${name}: takes its settings from no ConfigMap of these manifests`);
        // The API changes the running proxy and profiles it, and asks no one who calls.
        if (!isLoopback(setting("API_IP")))
            fail(`${name}: API_IP "${setting("API_IP") ?? ""}" opens the API (/conf, /debug/pprof), which asks no one who calls, beyond the pod's loopback`);

        const port = (n) => (c.ports ?? []).find((p) => p.name === n || p.containerPort === n);
        const udpPorts = listenPorts(setting("LISTEN_UDP") ?? "8641");
        const tcpPorts = listenPorts(setting("LISTEN_TCP") ?? "8651");
        for (const [n, number, proto] of [["packets-udp", udpPorts[0], "UDP"], ["packets-tcp", tcpPorts[0], "TCP"]]) {
            const p = port(n);
            if (!p || p.containerPort !== number || (p.protocol ?? "TCP") !== proto)
                fail(`${name}: port ${n} is not ${number}/${proto} as the settings say`);
        }
        // The metrics listener: METRICS_ADDR, host:port with an empty host or a bracketed IPv6
        // literal.
        const metricsAddr = setting("METRICS_ADDR") ?? "";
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

        // Ingress: the packet ports and the metrics port, nothing else (the policies that select
        // the pods add up).
        const policies = docs.filter((o) => o.kind === "NetworkPolicy" && selects(o.spec.podSelector?.matchLabels, pod.metadata?.labels));
        if (!policies.length) fail(`${name}: no NetworkPolicy limits what reaches its pods`);
        const open = new Set();
        for (const np of policies) {
            const npName = `NetworkPolicy/${np.metadata.name}`;
            if (np.spec.policyTypes && !np.spec.policyTypes.includes("Ingress")) fail(`${npName}: does not limit ingress`);
            for (const [i, rule] of (np.spec.ingress ?? []).entries()) {
                if (!rule.ports?.length) { fail(`${npName}: ingress rule ${i} lets in every port`); continue; }
                for (const p of rule.ports) {
                    const number = typeof p.port === "string" ? port(p.port)?.containerPort : p.port;
                    if (p.endPort || number === undefined) fail(`${npName}: ingress rule ${i} lets in ${p.port}${p.endPort ? `-${p.endPort}` : ""}, not one port of the pod`);
                    else open.add(`${number}/${p.protocol ?? "TCP"}`);
                }
            }
        }
        if (policies.length) {
            const want = new Set([...udpPorts.map((p) => `${p}/UDP`), ...tcpPorts.map((p) => `${p}/TCP`), ...(metricsPort ? [`${metricsPort}/TCP`] : [])]);
            for (const p of want) if (!open.has(p)) fail(`${name}: no NetworkPolicy lets in ${p}, which the settings listen on`);
            for (const p of open) if (!want.has(p)) fail(`${name}: a NetworkPolicy lets in ${p}, which is no packet or metrics port`);
        }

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
        for (const m of docs.filter((o) => o.kind === "PodMonitor")) {
            const mName = `PodMonitor/${m.metadata.name}`;
            if (!selects(m.spec.selector?.matchLabels, pod.metadata?.labels)) fail(`${mName}: selects no pod of ${name}`);
            const ends = m.spec.podMetricsEndpoints ?? [];
            if (!ends.some((e) => e.port === "metrics" && (e.path ?? "/metrics") === "/metrics"))
                fail(`${mName}: scrapes no /metrics on the pod's metrics port`);
        }
    }
    return faults;
}

// The PrometheusRule that carries the alert rules of alerts.yml.
function prometheusRule(alerts) {
    return {
        apiVersion: "monitoring.coreos.com/v1",
        kind: "PrometheusRule",
        metadata: { name: "wexa-proxy", labels: { "app.kubernetes.io/name": "wexa-proxy" } },
        spec: { groups: alerts.groups },
    };
}

// What a text says a manifest field or setting is: every `KEY: "V"` or `KEY: N` written in it.
const figuresIn = (text, key) =>
    [...text.matchAll(new RegExp(`\\b${key}: (?:"([^"]*)"|([0-9]+))`, "g"))].map((m) => m[1] ?? m[2]);
// NAME=value lines of an environment file that are not commented out.
const envFile = (text) =>
    Object.fromEntries([...text.matchAll(/^([A-Z_]+)=(.*)$/gm)].map((m) => [m[1], m[2].replace(/^"(.*)"$/, "$1")]));

// What the repository says elsewhere of these objects' figures; returns the faults found.
function repoFaults(docs, repo) {
    const faults = [];
    const fail = (text) => faults.push(text);
    for (const r of docs.filter((o) => o.kind === "PrometheusRule")) {
        if (!isDeepStrictEqual(r.spec?.groups, repo.alerts.groups))
            fail(`PrometheusRule/${r.metadata.name}: its rules are not those of deploy/prometheus/alerts.yml (deploy/kubernetes/validate.sh --update-rules makes it anew)`);
    }
    const w = docs.find((o) => o.kind === "Deployment" || o.kind === "DaemonSet");
    const settings = docs.find((o) => o.kind === "ConfigMap")?.data ?? {};
    const said = [["terminationGracePeriodSeconds", String(w?.spec.template.spec.terminationGracePeriodSeconds)]];
    for (const [key, value] of Object.entries(settings)) said.push([key, value]);
    for (const [key, value] of said) {
        for (const f of figuresIn(repo.readme, key)) {
            if (f !== value) fail(`README.md: ${key} ${f}, where the manifests say ${value}`);
        }
    }
    // systemd: the unit's stop timeout covers the drain of the settings file it reads.
    const timeout = Number(/^TimeoutStopSec=([0-9]+)s?$/m.exec(repo.unit)?.[1]);
    const env = envFile(repo.defaults);
    const unitDrain = drainSeconds(env.STOP_DELAY || 0, env.TCP_READ_TIMEOUT || undefined);
    if (!(timeout > unitDrain))
        fail(`packaging/wexa-proxy.service: TimeoutStopSec ${timeout} s is not longer than the drain of packaging/wexa-proxy.default (${unitDrain} s)`);
    // The README's sums, each against what it sums up.
    const workloadSettings = (n) => (w?.spec.template.spec.containers?.[0]?.env ?? []).find((e) => e.name === n)?.value ?? settings[n];
    const podDrain = drainSeconds(workloadSettings("STOP_DELAY"), workloadSettings("TCP_READ_TIMEOUT"));
    const limitMiB = quantity(w?.spec.template.spec.containers?.[0]?.resources?.limits?.memory) / mib;
    const budget = Number(workloadSettings("TCP_HELD_MEMORY_MB"));
    const sums = [
        [/plus ([0-9]+) MiB for the rest of the proxy/g, ([base]) => base === baseMemoryMiB, `the validator counts ${baseMemoryMiB} MiB`],
        [/2 x ([0-9]+) \+ ([0-9]+) = ([0-9]+) MiB under the ([0-9]+) MiB limit/g,
            ([b, base, sum, limit]) => b === budget && base === baseMemoryMiB && sum === 2 * b + base && limit === limitMiB,
            `the manifests say TCP_HELD_MEMORY_MB ${budget} and a ${limitMiB} MiB limit`],
        [/([0-9]+) s in all, so `terminationGracePeriodSeconds/g, ([d]) => d === podDrain, `the drain of the manifests' settings is ${podDrain} s`],
        [/the unit's `TimeoutStopSec=([0-9]+)s` covers the ([0-9]+) s/g, ([t, d]) => t === timeout && d === unitDrain,
            `the unit says ${timeout} s and its settings file drains in ${unitDrain} s`],
        [/`TimeoutStopSec=([0-9]+)s` for a `STOP_DELAY` of ([0-9]+)/g, ([t, d]) => t > drainSeconds(d, env.TCP_READ_TIMEOUT || undefined),
            "that is no longer than the drain"],
    ];
    for (const [re, holds, truth] of sums) {
        for (const m of repo.readme.matchAll(re)) {
            if (!holds(m.slice(1).map(Number))) fail(`README.md: "${m[0]}", where ${truth}`);
        }
    }
    return faults;
}

async function allFaults(docs, repo) {
    let faults = [];
    for (const o of docs) faults = faults.concat(await schemaErrors(o));
    faults = faults.concat(proxyFaults(docs));
    return repo ? faults.concat(repoFaults(docs, repo)) : faults;
}

// Breaks that must be caught: the schema's and ours.
const workloadOf = (docs) => docs.find((o) => o.kind === "Deployment" || o.kind === "DaemonSet");
const containerOf = (docs) => workloadOf(docs).spec.template.spec.containers[0];
const one = (docs, kind) => docs.find((o) => o.kind === kind);
const drop = (docs, kind) => docs.splice(docs.findIndex((o) => o.kind === kind), 1);
const breaks = [
    ["a container port that is not a number", (d) => { containerOf(d).ports[0].containerPort = "eighty"; }],
    ["a pod without containers", (d) => { delete workloadOf(d).spec.template.spec.containers; }],
    ["a Service port protocol that does not exist", (d) => { one(d, "Service").spec.ports[0].protocol = "QUIC"; }],
    ["an unknown kind", (d) => { one(d, "ConfigMap").kind = "ConfigMapp"; }],
    ["no readiness probe", (d) => { delete containerOf(d).readinessProbe; }],
    ["a liveness probe on the packet port", (d) => { containerOf(d).livenessProbe.httpGet.port = "packets-tcp"; }],
    ["a readiness probe that stays ready through the drain", (d) => { containerOf(d).readinessProbe.httpGet.path = "/livez"; }],
    ["no metrics listener", (d) => { containerOf(d).env = containerOf(d).env.filter((e) => e.name !== "METRICS_ADDR"); }],
    ["a metrics listener on loopback only", (d) => { containerOf(d).env.find((e) => e.name === "METRICS_ADDR").value = "127.0.0.1:9100"; }],
    ["a metrics port the listener does not use", (d) => { containerOf(d).ports.find((p) => p.name === "metrics").containerPort = 9101; }],
    ["scrape annotations on the wrong port", (d) => { workloadOf(d).spec.template.metadata.annotations["prometheus.io/port"] = "8080"; }],
    ["a grace period shorter than the drain", (d) => { workloadOf(d).spec.template.spec.terminationGracePeriodSeconds = 30; }],
    ["a grace period that the stop delay outgrows", (d) => { one(d, "ConfigMap").data.STOP_DELAY = "40"; }],
    ["a stop delay no longer than the readiness probe takes", (d) => { one(d, "ConfigMap").data.STOP_DELAY = "10"; }],
    ["a writable root file system", (d) => { containerOf(d).securityContext.readOnlyRootFilesystem = false; }],
    ["capabilities kept", (d) => { containerOf(d).securityContext.capabilities.drop = []; }],
    ["root allowed", (d) => { delete workloadOf(d).spec.template.spec.securityContext.runAsNonRoot; }],
    ["a UDP port the settings do not listen on", (d) => { one(d, "ConfigMap").data.LISTEN_UDP = "9641"; }],
    ["a Service that selects nothing", (d) => { one(d, "Service").spec.selector = { app: "other" }; }],
    ["a Service that hides the senders' addresses", (d) => { one(d, "Service").spec.externalTrafficPolicy = "Cluster"; }],
    ["a memory request above its limit", (d) => { containerOf(d).resources.requests.memory = "1Gi"; }],
    ["no memory limit", (d) => { delete containerOf(d).resources.limits.memory; }],
    ["a TCP memory budget the memory limit cannot hold", (d) => { one(d, "ConfigMap").data.TCP_HELD_MEMORY_MB = "128"; }],
    ["no TCP memory budget (the default needs more than a pod's limit)", (d) => { delete one(d, "ConfigMap").data.TCP_HELD_MEMORY_MB; }],
    ["a memory limit below twice the TCP budget and the rest", (d) => { containerOf(d).resources.limits.memory = "176Mi"; }],
    ["an image without a tag", (d) => { containerOf(d).image = "localhost/wexa-proxy"; }],
    ["the API on every address of the pod", (d) => { delete one(d, "ConfigMap").data.API_IP; }],
    ["the API on the pod's address from the container", (d) => { containerOf(d).env.push({ name: "API_IP", value: "0.0.0.0" }); }],
    ["no NetworkPolicy", (d) => { drop(d, "NetworkPolicy"); }],
    ["a NetworkPolicy that lets in the API", (d) => { one(d, "NetworkPolicy").spec.ingress[0].ports.push({ protocol: "TCP", port: 8080 }); }],
    ["a NetworkPolicy rule that lets in every port", (d) => { delete one(d, "NetworkPolicy").spec.ingress[0].ports; }],
    ["a NetworkPolicy that keeps out the probes and scrapes", (d) => { const r = one(d, "NetworkPolicy").spec.ingress[0]; r.ports = r.ports.filter((p) => p.port !== 9100); }],
    ["a NetworkPolicy that keeps out UDP packets", (d) => { one(d, "NetworkPolicy").spec.ingress[0].ports[0].protocol = "TCP"; }],
    ["a NetworkPolicy for other pods", (d) => { one(d, "NetworkPolicy").spec.podSelector.matchLabels = { app: "other" }; }],
    ["a PodMonitor that selects no pod", (d) => { one(d, "PodMonitor").spec.selector.matchLabels = { app: "other" }; }],
    ["a PodMonitor on a port the pod does not name", (d) => { one(d, "PodMonitor").spec.podMetricsEndpoints[0].port = "http-metrics"; }],
    ["a PodMonitor port that is not a name", (d) => { one(d, "PodMonitor").spec.podMetricsEndpoints[0].port = 9100; }],
    ["a PrometheusRule duration the operator refuses", (d) => { one(d, "PrometheusRule").spec.groups[0].rules[0].for = "1 minute"; }],
    ["a PrometheusRule whose rules differ from alerts.yml", (d) => { one(d, "PrometheusRule").spec.groups[0].rules[0].expr = "vector(1)"; }],
    ["a rule of alerts.yml that the PrometheusRule lacks", (d, r) => { r.alerts.groups[0].rules.push({ alert: "New", expr: "vector(1)" }); }],
    ["a README grace period that is not the manifests'", (d, r) => { r.readme += "\n`terminationGracePeriodSeconds: 75`\n"; }],
    ["a README STOP_DELAY that is not the ConfigMap's", (d, r) => { r.readme += '\n`STOP_DELAY: "10"`\n'; }],
    ["a README memory base that is not the validator's", (d, r) => { r.readme += "\nplus 32 MiB for the rest of the proxy\n"; }],
    ["a unit stop timeout no longer than the drain", (d, r) => { r.unit = r.unit.replace(/^TimeoutStopSec=.*$/m, "TimeoutStopSec=65s"); }],
    ["a STOP_DELAY in the settings file that the unit's stop timeout does not cover", (d, r) => { r.defaults += "STOP_DELAY=20\n"; }],
    ["a README stop timeout that is not the unit's", (d, r) => { r.readme = r.readme.replace(/the unit's `TimeoutStopSec=[0-9]+s`/, "the unit's `TimeoutStopSec=90s`"); }],
    ["a README drop-in that does not cover its stop delay", (d, r) => { r.readme = r.readme.replace(/`TimeoutStopSec=[0-9]+s` for a `STOP_DELAY` of/, "`TimeoutStopSec=80s` for a `STOP_DELAY` of"); }],
    ["a README drain that is not the manifests'", (d, r) => { r.readme = r.readme.replace(/[0-9]+ s in all, so/, "75 s in all, so"); }],
    ["a targets file from no ConfigMap", (d) => { containerOf(d).volumeMounts = containerOf(d).volumeMounts.filter((m) => m.name !== "targets"); }],
    ["a targets file without main targets", (d) => { d.find((o) => o.metadata.name === "wexa-proxy-targets").data.targets = "# none yet\n"; }],
    ["targets in the file and in the settings", (d) => { one(d, "ConfigMap").data.WEXA_TARGETS = "udp://10.0.0.2:9000"; }],
    ["no targets at all", (d) => { delete one(d, "ConfigMap").data.TARGETS_FILE; }],
    ["a README memory sum that is not the manifests'", (d, r) => { r.readme = r.readme.replace(/2 x [0-9]+ \+/, "2 x 100 +"); }],
];

function readRepo(dir) {
    const text = (p) => fs.readFileSync(path.join(dir, p), "utf8");
    return {
        readme: text("README.md"),
        alerts: parse(text("deploy/prometheus/alerts.yml")),
        unit: text("packaging/wexa-proxy.service"),
        defaults: text("packaging/wexa-proxy.default"),
    };
}

async function main() {
    const args = process.argv.slice(2);
    if (args[0] === "--render") {
        process.stdout.write(render(args[1]).map((o) => stringify(o)).join("---\n"));
        return 0;
    }
    if (args[0] === "--prometheus-rule") {
        const alerts = parse(fs.readFileSync(args[1], "utf8"));
        process.stdout.write(
            "# Made from deploy/prometheus/alerts.yml by deploy/kubernetes/validate.sh --update-rules;\n" +
            "# validate.sh fails when the two differ. Edit alerts.yml, not this file.\n" +
            stringify(prometheusRule(alerts), { lineWidth: 0 }));
        return 0;
    }
    const selfTest = args.includes("--self-test");
    const repoAt = args.indexOf("--repo");
    const repo = repoAt >= 0 ? readRepo(args[repoAt + 1]) : null;
    const files = args.filter((a, i) => !a.startsWith("--") && i !== repoAt + 1);
    const docs = files.flatMap((f) => readDocs(fs.readFileSync(f, "utf8")));
    const what = files.map((f) => path.basename(f)).join(" + ");
    let passed = 0, failed = 0;
    const faults = await allFaults(docs, repo);
    if (faults.length) {
        failed++;
        console.log(`FAIL ${what}: ${docs.length} objects`);
        for (const f of faults) console.log(`     ${f}`);
    } else {
        passed++;
        console.log(`ok   ${what}: ${docs.map((o) => `${o.kind}/${o.metadata.name}`).join(", ")}`);
    }
    if (selfTest) {
        for (const [what, breakIt] of breaks) {
            const broken = structuredClone(docs);
            const brokenRepo = structuredClone(repo);
            breakIt(broken, brokenRepo);
            const found = await allFaults(broken, brokenRepo);
            if (found.length) { passed++; console.log(`ok   caught: ${what} (${found[0]})`); }
            else { failed++; console.log(`FAIL not caught: ${what}`); }
        }
    }
    console.log(`checks: ${passed} passed, ${failed} failed`);
    return failed ? 1 : 0;
}

process.exitCode = await main();
