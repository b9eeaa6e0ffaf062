// Reports each benchmark as a ratio against its baseline from the same run.
//
// Name benchmarks "Topic/Variant/args"; the variant "Baseline" is the
// reference for every other variant with the same topic and arguments. The
// machines we measure on are shared and noisy, so only ratios are compared.
//
// The library's own flags work as documented: --benchmark_format=json or csv
// prints exactly the library's report (the ratios are then left to whoever
// reads the times), --benchmark_out writes a second report to a file, and
// with --benchmark_repetitions the ratio table divides the medians.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// What a user counter of a benchmark program means, printed under the
// console report: `const bench::CounterLegend legend{"name", "text"};` at
// namespace scope.
inline std::map<std::string, std::string>& CounterLegends()
{
    static std::map<std::string, std::string> legends;
    return legends;
}
struct CounterLegend {
    CounterLegend(const char* name, const char* text) { CounterLegends()[name] = text; }
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    // The context without the library's warning about its own debug build
    // (the distribution's package is one): it touches the library's timing
    // loop, not the code measured, and every figure here is a ratio within
    // one run.
    bool ReportContext(const Context& context) override
    {
        std::ostream& out = GetErrorStream();
        std::ostringstream text;
        SetErrorStream(&text);
        const bool ok = ConsoleReporter::ReportContext(context);
        SetErrorStream(&out);
        std::istringstream lines(text.str());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Library was built as DEBUG") == std::string::npos)
                out << line << "\n";
        return ok;
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            Times& times = times_[run.run_name.str()];
            times.realTime = MeasuresRealTime(run);
            const double time = times.realTime ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            if (median)
                times.median = time;
            else
                times.repetitions.push_back(time);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio to baseline: the variant's time / the time of Topic/Baseline/args, each measured\n"
                    "on its own (CPU time; real time for benchmarks that measure real time; the median of\n"
                    "repetitions). Lower is faster.\n");
        for (const auto& [name, times] : times_) {
            const auto [key, variant] = Split(name);
            if (variant == "Baseline")
                continue;
            auto baseline = times_.find(Join(key, "Baseline"));
            if (baseline == times_.end() || baseline->second.Value() <= 0 || times.Value() < 0)
                continue;
            std::printf("  %-48s %6.2f  (%s)\n", name.c_str(), times.Value() / baseline->second.Value(),
                        times.realTime ? "real time" : "CPU time");
        }
        for (const auto& [counter, text] : CounterLegends())
            std::printf("\n%s: %s\n", counter.c_str(), text.c_str());
    }

private:
    struct Times {
        std::vector<double> repetitions;
        double median = -1;
        bool realTime = false;
        double Value() const
        {
            if (median >= 0)
                return median;
            if (repetitions.empty())
                return -1;
            std::vector<double> sorted = repetitions;
            std::sort(sorted.begin(), sorted.end());
            const size_t n = sorted.size();
            return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        }
    };

    // UseRealTime and UseManualTime name the time the benchmark measures.
    static bool MeasuresRealTime(const Run& run) { return !run.run_name.time_type.empty(); }

    // "Topic/Variant/args" -> ("Topic//args", "Variant")
    static std::pair<std::string, std::string> Split(const std::string& name)
    {
        const size_t a = name.find('/');
        if (a == std::string::npos)
            return {name, ""};
        const size_t b = name.find('/', a + 1);
        const std::string variant = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        const std::string rest = b == std::string::npos ? "" : name.substr(b);
        return {name.substr(0, a) + "/" + rest, variant};
    }
    static std::string Join(const std::string& key, const std::string& variant)
    {
        const size_t a = key.find('/');
        return key.substr(0, a + 1) + variant + key.substr(a + 1);
    }

    std::map<std::string, Times> times_;
};

// The value of --name=value among the arguments ("" when absent); read
// before Initialize takes the library's flags.
inline std::string FlagValue(int argc, char** argv, const std::string& name)
{
    const std::string prefix = "--" + name + "=";
    std::string value;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0)
            value = arg.substr(prefix.size());
    }
    return value;
}

// Colours as the library's own reporter has them: on a terminal, unless
// --benchmark_color says otherwise.
inline benchmark::ConsoleReporter::OutputOptions ReporterOptions(int argc, char** argv)
{
    bool colour = isatty(STDOUT_FILENO) != 0;
    const std::string value = FlagValue(argc, argv, "benchmark_color");
    if (value == "true" || value == "yes" || value == "1")
        colour = true;
    else if (value == "false" || value == "no" || value == "0")
        colour = false;
    return colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

inline int RunWithRatios(int argc, char** argv)
{
    const auto options = ReporterOptions(argc, argv);
    const std::string format = FlagValue(argc, argv, "benchmark_format");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (format.empty() || format == "console") {
        RatioReporter reporter(options);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        // The library's reporter for that format; it also refuses a format it
        // does not know.
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace bench

#define PELGAR_BENCH_MAIN() \
    int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv); }
