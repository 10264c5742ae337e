#pragma once
// Keeps each benchmark's real time per iteration so that a summary printed after the run can set
// it against a time budget or against its anchor.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::bench {

class PerIterationReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
                for (const auto& [name, counter] : run.counters) counters_[run.benchmark_name()][name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> seconds(const std::string& name) const {
        const auto found = seconds_.find(name);
        if (found == seconds_.end() || found->second <= 0) return std::nullopt;
        return found->second;
    }

    // A counter the benchmark set (as set in its last iteration).
    std::optional<double> counter(const std::string& name, const std::string& key) const {
        const auto found = counters_.find(name);
        if (found == counters_.end()) return std::nullopt;
        const auto value = found->second.find(key);
        if (value == found->second.end()) return std::nullopt;
        return value->second;
    }

    const std::map<std::string, double>& all() const { return seconds_; }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

// Runs the benchmarks named on the command line, then the summary.
inline int run_benchmarks(int argc, char** argv, const std::function<void(const PerIterationReporter&)>& summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PerIterationReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kestrovane::bench
