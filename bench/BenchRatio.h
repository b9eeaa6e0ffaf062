// Reports each benchmark as a ratio against its baseline from the same run.
//
// Name benchmarks "Topic/Variant/args"; the variant "Baseline" is the
// reference for every other variant with the same topic and arguments. The
// machines we measure on are shared and noisy, so only ratios are compared.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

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
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio to baseline (lower is faster)\n");
        for (const auto& [name, time] : times_) {
            const auto [key, variant] = Split(name);
            if (variant == "Baseline")
                continue;
            auto baseline = times_.find(Join(key, "Baseline"));
            if (baseline == times_.end() || baseline->second <= 0)
                continue;
            std::printf("  %-48s %6.2f\n", name.c_str(), time / baseline->second);
        }
    }

private:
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

    std::map<std::string, double> times_;
};

// Colours as the library's own reporter has them: on a terminal, unless
// --benchmark_color says otherwise (read before Initialize takes it).
inline benchmark::ConsoleReporter::OutputOptions ReporterOptions(int argc, char** argv)
{
    bool colour = isatty(STDOUT_FILENO) != 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string flag = "--benchmark_color=";
        if (arg.rfind(flag, 0) != 0)
            continue;
        const std::string value = arg.substr(flag.size());
        if (value == "true" || value == "yes" || value == "1")
            colour = true;
        else if (value == "false" || value == "no" || value == "0")
            colour = false;
    }
    return colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

inline int RunWithRatios(int argc, char** argv)
{
    const auto options = ReporterOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench

#define PELGAR_BENCH_MAIN() \
    int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv); }
