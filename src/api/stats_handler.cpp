/*
 * Builds the statistics reply from live shared state. serveStats takes the locks and updates the
 * root, encodeStatsDocument walks it section by section, and the small writers append their part
 * to the same jsonWriter. The writers rely on the locks their caller holds. Encoding errors come
 * out of finish at the end, so the response stays unwritten until the outcome is known.
 */
#include "api/stats_handler.hpp"

#include "api/json.hpp"
#include "settings/config.hpp"
#include "stats/figures.hpp"
#include "stats/stats.hpp"

namespace wexa {

namespace {

void writeConfig(jsonWriter& w, const ConfigStats* c) {
    if (c == nullptr) {
        w.null();
        return;
    }
    // Keeps null distinct from an empty list: a null pointer becomes null, while an empty list
    // still goes to its writer.
    const auto list = [&w](std::string_view name, const auto* items, auto write) {
        w.key(name);
        if (items == nullptr) {
            w.null();
        } else {
            write(w, *items);
        }
    };
    w.beginObject();
    list("Targets", c->Targets, writeStringList);
    list("ListenUdpPorts", c->ListenUdpPorts, writeIntList);
    list("ListenTcpPorts", c->ListenTcpPorts, writeIntList);
    w.key("Timezone");
    writeZone(w, c->Timezone);
    w.key("FilteredTargets");
    writeStringMap(w, c->FilteredTargets);
    w.member("TcpReadTimeout", c->TcpReadTimeout);
    w.endObject();
}

// Each counter is loaded on its own; together they are not one instant.
void writeCounters(jsonWriter& w, const StatsStats& s, const readerFigures& readers) {
    // The packet and byte figures need the readers' figures as well as s; the error counts below
    // are loaded from s directly.
    const auto counts = PacketCounts(s, readers);
    w.beginObject();
    w.member("ReceivedPackets", counts.ReceivedPackets);
    w.member("SentPackets", counts.SentPackets);
    w.member("ReceivedBytes", counts.ReceivedBytes);
    w.member("SentBytes", counts.SentBytes);
    w.member("ReceiveErrors", s.ReceiveErrors.load(std::memory_order_relaxed));
    w.member("SendErrors", s.SendErrors.load(std::memory_order_relaxed));
    // LastError and its time are read as plain members, so they depend on the counters' lock that
    // serveStats holds.
    w.member("LastError", s.LastError);
    w.member("LastErrorTime", s.LastErrorTime);
    w.endObject();
}

void writeMemStats(jsonWriter& w, const memStats& m) {
    w.beginObject();
    w.member("Alloc", m.Alloc);
    w.member("TotalAlloc", m.TotalAlloc);
    w.member("Sys", m.Sys);
    w.member("Lookups", m.Lookups);
    w.member("Mallocs", m.Mallocs);
    w.member("Frees", m.Frees);
    w.member("HeapAlloc", m.HeapAlloc);
    w.member("HeapSys", m.HeapSys);
    w.member("HeapIdle", m.HeapIdle);
    w.member("HeapInuse", m.HeapInuse);
    w.member("HeapReleased", m.HeapReleased);
    w.endObject();
}

// The caller holds the record's lock.
void writePoolStats(jsonWriter& w, const poolStats* record, const readerFigures& readers) {
    if (record == nullptr) {
        w.null();
        return;
    }
    // Computed once into a local, so that the fields written below come from the same result.
    const auto p = PoolFigures(*record, readers);
    w.beginObject();
    w.key("SlabsAllocated");
    writeSizeMap(w, p.SlabsAllocated);
    w.key("SlabsLeased");
    writeSizeMap(w, p.SlabsLeased);
    w.member("BytesAllocatedCumul", p.BytesAllocatedCumul);
    w.member("BytesInLease", p.BytesInLease);
    w.member("EnvelsAllocated", p.EnvelsAllocated);
    w.member("EnvelsInLease", p.EnvelsInLease);
    w.member("FalseDecs", p.FalseDecs);
    w.endObject();
}

void writeRuntime(jsonWriter& w, const RuntimeStats& r, const readerFigures& readers) {
    w.beginObject();
    w.member("Node", r.Node);
    w.member("Uptime", r.Uptime);
    w.key("MemStats");
    writeMemStats(w, r.MemStats);
    w.key("PoolStats");
    writePoolStats(w, r.PoolStats.get(), readers);
    w.member("CPU", r.CPU);
    w.endObject();
}

void serveStats(Stats& root, apiResponse& w) {
    // Both shared locks last until the function returns; the exclusive runtime lock ends with the
    // lambda, before the reply is filled in. Code that takes several of these locks must keep this
    // order, or two threads could wait for each other. PoolStats must not be null here, as its
    // lock is reached through it.
    const auto countersLock = root.Stats->RLocker();
    const auto poolLock = root.Runtime->PoolStats->RLocker();
    Result<std::string> doc = [&] {
        const auto runtimeLock = root.Runtime->Locker();
        root.Runtime->refreshUptime();
        root.Runtime->fillMemStats();
        // The exclusive runtime lock is held until encoding ends, so a concurrent request cannot
        // replace this snapshot while it is being read.
        root.Config = newConfigStats(*root.settings);
        // The target lists change while running with a targets file.
        const auto settingsLock = root.settings->RLocker();
        return encodeStatsDocument(root);
    }();
    if (doc) {
        w.setHeader("Content-Type", "application/json");
        w.body = std::move(*doc);
        return;
    }
    // Nothing has been written to w so far, so the problem reply starts from an untouched
    // response.
    jsonWriter problem;
    problem.beginObject();
    problem.member("ok", 0);
    problem.member("status", 500);
    problem.member("title", doc.error().Text());
    problem.endObject();
    w.setHeader("Content-Type", "application/problem+json");
    w.status = 500;
    w.body = std::move(problem).finish().value();  // texts and integers always encode
}

}  // namespace

Result<std::string> encodeStatsDocument(const Stats& root) {
    // One walk over the readers' caches serves the counters and the pools.
    const auto readers = ReaderFigures();
    jsonWriter w{4};
    w.beginObject();
    w.key("Config");
    writeConfig(w, root.Config.get());
    w.key("Stats");
    writeCounters(w, *root.Stats, readers);
    w.key("Runtime");
    writeRuntime(w, *root.Runtime, readers);
    w.member("Version", root.Version);
    w.endObject();
    return std::move(w).finish();
}

apiHandler GetStatsHandler(Stats& root) {
    return [&root](const apiRequest&, apiResponse& w) { serveStats(root, w); };
}

}  // namespace wexa
