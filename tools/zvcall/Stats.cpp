/*
 * Fetches the call statistics of a service in one transaction and shapes them as a table or as
 * JSON. serviceStats asks for the numbers, deals with a failed request and with statistics that
 * are switched off, and passes a filled table to tableToJson or printTable. Both take names from
 * methodName and times from micros, so the two forms agree on them. The transport counters are
 * walked through a field list rather than named here.
 */
#include "Stats.h"

#include <cmath>
#include <cstdio>

#include <binder/HostTransport.h>

namespace zvcall {
namespace {

using ::android::host::MethodCallStats;
using ::android::host::ServiceMethodStats;

double micros(std::chrono::nanoseconds ns) {
    return std::round(static_cast<double>(ns.count()) / 100.0) / 10.0;
}

// The service names the methods its stub has served; the rest (the version and hash queries,
// which no stub traces) are named from zvcall's own table of the interface.
std::string methodName(const MethodCallStats& row) {
    // The order matters: the name sent by the service wins, code 0 is the row for other codes and
    // must not reach the lookup, and a code the table lacks gives an empty name.
    if (!row.method.empty()) return row.method;
    if (row.code == 0) return "(other codes)";
    const Method* known = findMethod(row.code);
    return known ? known->name : std::string();
}

json tableToJson(const std::string& name, const ServiceMethodStats& table, bool reset) {
    json methodsJson = json::array();
    for (const MethodCallStats& row : table.methods) {
        methodsJson.push_back({{"code", row.code},
                               {"method", methodName(row)},
                               {"calls", row.calls},
                               {"transportErrors", row.transportErrors},
                               {"exceptions", row.exceptions},
                               {"serviceSpecificErrors", row.serviceSpecificErrors},
                               {"p50Us", micros(row.p50)},
                               {"p99Us", micros(row.p99)},
                               {"maxUs", micros(row.max)}});
    }
    json transportJson = json::object();
    for (const ::android::host::TransportStatsField& field :
         ::android::host::transportStatsFields()) {
        // `field.value` is a pointer to a member of the transport counters, so a counter added to
        // the field list appears here, and in printTransport, without a change.
        transportJson[field.name] = table.transport.*field.value;
    }
    // The window is rounded to whole microseconds and given in milliseconds: 1234567 ns becomes
    // 1235 µs, written as 1.235.
    return json{{"service", name},
                {"enabled", table.enabled},
                {"windowMs", std::round(static_cast<double>(table.window.count()) / 1e3) / 1e3},
                {"reset", reset},
                {"methods", std::move(methodsJson)},
                {"transport", std::move(transportJson)}};
}

// The serving process's transport counters that are not 0, two to a line.
void printTransport(const ::android::host::TransportStats& counts) {
    std::printf(
            "\ntransport of the serving process, since it started (counters not shown are 0):\n");
    // Counts printed counters, not visited ones, since zeros are skipped. With three to print, the
    // second ends its line and the check after the loop ends the third's.
    int shown = 0;
    for (const ::android::host::TransportStatsField& field :
         ::android::host::transportStatsFields()) {
        const uint64_t value = counts.*field.value;
        if (value == 0) continue;
        std::printf("  %-34s %10llu", field.name, static_cast<unsigned long long>(value));
        if (++shown % 2 == 0) std::printf("\n");
    }
    if (shown % 2 != 0) std::printf("\n");
}

void printTable(const std::string& name, const ServiceMethodStats& table, bool reset) {
    // Summed over the rows for the heading; a total of exactly 1 drops the plural s.
    uint64_t calls = 0;
    for (const MethodCallStats& row : table.methods)
        calls += row.calls;
    std::printf("%s: %llu call%s in %.1f s\n\n", name.c_str(),
                static_cast<unsigned long long>(calls), calls == 1 ? "" : "s",
                static_cast<double>(table.window.count()) / 1e9);
    // The widths of the last three count the two bytes of µ as one column.
    std::printf("%-10s %-24s %8s %10s %10s %9s %11s %11s %11s\n", "code", "method", "calls",
                "transport", "exception", "specific", "p50 \u00b5s", "p99 \u00b5s", "max \u00b5s");
    for (const MethodCallStats& row : table.methods) {
        // Code 0 stands for no single code, so the column shows "-" beside "(other codes)".
        const std::string code = row.code == 0 ? "-" : std::to_string(row.code);
        std::printf("%-10s %-24s %8llu %10llu %10llu %9llu %10.1f %10.1f %10.1f\n", code.c_str(),
                    methodName(row).c_str(), static_cast<unsigned long long>(row.calls),
                    static_cast<unsigned long long>(row.transportErrors),
                    static_cast<unsigned long long>(row.exceptions),
                    static_cast<unsigned long long>(row.serviceSpecificErrors), micros(row.p50),
                    micros(row.p99), micros(row.max));
    }
    if (table.methods.empty()) std::printf("(no calls)\n");
    printTransport(table.transport);
    if (reset)
        std::printf("\nreset: the statistics start afresh (the transport's counters go on)\n");
}

}  // namespace

Outcome serviceStats(const ::android::sp<::android::IBinder>& binder, const std::string& name,
                     bool reset, bool asJson) {
    ServiceMethodStats table;
    // Reading and resetting are one request, so the table shown is the one fetched with the reset,
    // not a later empty one.
    const ::android::status_t st = ::android::host::remoteMethodStats(binder, &table, reset);
    if (st != ::android::OK) return transactionError(st, "stats");
    if (!table.enabled) {
        // Said as a failure: an empty table would read as a service that nobody called.
        Outcome o = statusError(kExitServiceError, "stats", ::android::NO_INIT,
                                "stats: " + name +
                                        " keeps no statistics: they are off in its process "
                                        "(BINDER_STATS=0 in its environment)");
        // `reset` is reported as false here whatever the caller asked for, and the table still
        // goes out in the result beside the failure.
        o.result = tableToJson(name, table, false);
        return o;
    }
    if (asJson) return okOutcome(tableToJson(name, table, reset));
    printTable(name, table, reset);
    // The table is already on stdout, so the outcome carries no result that would be shown a
    // second time.
    return okOutcome(json());
}

}  // namespace zvcall
