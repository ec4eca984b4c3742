// results.cpp - medians and spread, the Markdown tables, results.json and the
// throughput plot.
#include "results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace bench {

// Turns the repeated samples of a benchmark run into a report. Results::add groups them by
// scenario, config, contender and metric and keeps the raw values; medians are worked out when the
// tables, the JSON or the plot are written. The grouping keys are plain text, so a lookup succeeds
// only with exactly the string that was used for adding. Table rows follow the order in which
// configs were first added, columns the order of CONTENDERS. An empty sample list gives a summary
// of zeros, recognizable by samples being 0.
Summary summarize(std::vector<double> samples)
{
    Summary summary;
    summary.samples = samples.size();
    if (samples.empty())
        return summary;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    // An even count averages the two middle values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. An odd
    // count takes the middle value as it is.
    summary.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    summary.min = samples.front();
    summary.max = samples.back();
    return summary;
}

// Picks the value at rank fraction * n, without interpolation and without a full sort. With 50
// values, 0.50 gives index 25 (the 26th smallest) and 0.99 gives 49.5, cut to 49, the largest. It
// reorders its own copy, so the caller's order stays; empty input gives 0.
double percentile(std::vector<long> values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(index), values.end());
    return double(values[index]);
}

// The first sample of a new key combination opens a series at the end, which also settles its
// place in the report. Opening one may move the vector's storage, so a pointer from find() must
// not be kept across an add().
void Results::add(const std::string &scenario, const std::string &config, const std::string &contender,
                  const std::string &metric, double sample)
{
    for (Series &one : series)
        if (one.scenario == scenario && one.config == config && one.contender == contender &&
            one.metric == metric) {
            one.samples.push_back(sample);
            return;
        }
    series.push_back(Series{scenario, config, contender, metric, {sample}});
}

const Series *Results::find(const std::string &scenario, const std::string &config,
                            const std::string &contender, const std::string &metric) const
{
    for (const Series &one : series)
        if (one.scenario == scenario && one.config == config && one.contender == contender &&
            one.metric == metric)
            return &one;
    return nullptr;
}

double Results::median(const std::string &scenario, const std::string &config,
                       const std::string &contender, const std::string &metric) const
{
    const Series *one = find(scenario, config, contender, metric);
    return one == nullptr ? 0 : summarize(one->samples).median;
}

namespace {

// Sets the column order of the tables and of throughput.dat. A contender whose name is not listed
// gets no column in either, though writeJson still writes its series. "bus" has to stay first,
// because printTable adds the ratio columns only when it leads.
const char *const CONTENDERS[] = {"bus", "bus adopt", "bus external", "bare", "lockfree", "zmq", "zmq zero-copy", "memcpy",
                                 "zelkserver", "ffmpeg segment", "zmq zero-copy ring"};

// Shortens a figure to about three digits: 1234567 is divided twice and prints as "1.23 M", 45600
// once and prints as "45.6 k". The units end at T, so still larger values just get more digits.
std::string scaled(double value)
{
    const char *units[] = {"", " k", " M", " G", " T"};
    int unit = 0;
    while (std::fabs(value) >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f%s" : value >= 10 ? "%.1f%s" : "%.2f%s", value,
                  units[unit]);
    return text;
}

std::string spread(const Summary &summary)
{
    if (summary.samples < 2)
        return scaled(summary.median);
    return scaled(summary.median) + " (" + scaled(summary.min) + "–" + scaled(summary.max) + ")";
}

template <class T> std::vector<T> inOrder(const std::vector<Series> &all, T Series::*field,
                                          const std::function<bool(const Series &)> &keep)
{
    std::vector<T> seen;
    for (const Series &one : all)
        if (keep(one) && std::find(seen.begin(), seen.end(), one.*field) == seen.end())
            seen.push_back(one.*field);
    return seen;
}

void printTable(const Results &results, const std::string &scenario, const std::string &metric,
                std::FILE *out)
{
    const auto &all = results.all();
    auto inScenario = [&](const Series &one) { return one.scenario == scenario && one.metric == metric; };
    const auto configs = inOrder<std::string>(all, &Series::config, inScenario);
    std::vector<std::string> present;
    for (const char *name : CONTENDERS)
        for (const Series &one : all)
            if (inScenario(one) && one.contender == name) {
                present.push_back(name);
                break;
            }
    std::fprintf(out, "\n**%s** — %s, median (min–max)\n\n| case |", scenario.c_str(), metric.c_str());
    for (const std::string &name : present)
        std::fprintf(out, " %s |", name.c_str());
    const bool withRatios = present.size() > 1 && present.front() == "bus";
    if (withRatios)
        for (size_t i = 1; i < present.size(); ++i)
            std::fprintf(out, " bus/%s |", present[i].c_str());
    std::fprintf(out, "\n|---|");
    // The separator row needs as many cells as the header: 4 contenders with ratios make 4 + 3 =
    // 7, besides the case column.
    for (size_t i = 0; i < present.size() + (withRatios ? present.size() - 1 : 0); ++i)
        std::fprintf(out, "---:|");
    std::fprintf(out, "\n");
    for (const std::string &config : configs) {
        std::fprintf(out, "| %s |", config.c_str());
        for (const std::string &name : present) {
            const Series *one = results.find(scenario, config, name, metric);
            std::fprintf(out, " %s |", one ? spread(summarize(one->samples)).c_str() : "");
        }
        if (withRatios) {
            const double bus = results.median(scenario, config, "bus", metric);
            for (size_t i = 1; i < present.size(); ++i) {
                const double other = results.median(scenario, config, present[i], metric);
                // median() gives 0 for a missing series, so this test also keeps such a value out
                // of the division. A ratio above 1 means the bus has the larger figure, which is
                // better for messages/s but worse for µs.
                if (bus > 0 && other > 0)
                    std::fprintf(out, " %.2f× |", bus / other);
                else
                    std::fprintf(out, " |");
            }
        }
        std::fprintf(out, "\n");
    }
}

std::string jsonText(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// JSON has no NaN or infinity, so these become null. Six significant digits are kept: 1234567 is
// written as 1.23457e+06. writePlot uses the same text for gnuplot.
std::string jsonNumber(double value)
{
    if (!std::isfinite(value))
        return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

void printTables(const Results &results, std::FILE *out)
{
    const auto &all = results.all();
    for (const std::string &scenario :
         inOrder<std::string>(all, &Series::scenario, [](const Series &) { return true; }))
        for (const std::string &metric : inOrder<std::string>(
                 all, &Series::metric, [&](const Series &one) { return one.scenario == scenario; }))
            printTable(results, scenario, metric, out);
    std::fprintf(out, "\n**Targets**\n\n| target | figure | |\n|---|---|---|\n");
    for (const Verdict &verdict : results.allVerdicts())
        std::fprintf(out, "| %s | %s | %s |\n", verdict.target.c_str(), verdict.figure.c_str(),
                     verdict.met ? "met" : "MISSED");
    for (const std::string &failure : results.allFailures())
        std::fprintf(out, "\nFAILED: %s\n", failure.c_str());
    std::fflush(out);
}

bool writeJson(const Results &results, const std::string &path)
{
    std::ofstream out(path, std::ios::trunc);
    out << "{\n  \"notes\": {";
    bool first = true;
    for (const auto &[key, value] : results.allNotes()) {
        out << (first ? "\n" : ",\n") << "    " << jsonText(key) << ": " << jsonText(value);
        first = false;
    }
    out << "\n  },\n  \"figures\": [";
    // Starts the separators afresh for the next array; a flag left false would put a comma before
    // its first element.
    first = true;
    for (const Series &one : results.all()) {
        const Summary summary = summarize(one.samples);
        out << (first ? "\n" : ",\n") << "    {\"scenario\": " << jsonText(one.scenario)
            << ", \"case\": " << jsonText(one.config) << ", \"contender\": " << jsonText(one.contender)
            << ", \"metric\": " << jsonText(one.metric) << ", \"median\": " << jsonNumber(summary.median)
            << ", \"min\": " << jsonNumber(summary.min) << ", \"max\": " << jsonNumber(summary.max)
            << ", \"samples\": [";
        for (size_t i = 0; i < one.samples.size(); ++i)
            out << (i ? ", " : "") << jsonNumber(one.samples[i]);
        out << "]}";
        first = false;
    }
    out << "\n  ],\n  \"targets\": [";
    first = true;
    for (const Verdict &verdict : results.allVerdicts()) {
        out << (first ? "\n" : ",\n") << "    {\"target\": " << jsonText(verdict.target)
            << ", \"figure\": " << jsonText(verdict.figure) << ", \"value\": " << jsonNumber(verdict.value)
            << ", \"bound\": " << jsonNumber(verdict.bound) << ", \"met\": " << (verdict.met ? "true" : "false")
            << "}";
        first = false;
    }
    out << "\n  ],\n  \"failures\": [";
    first = true;
    for (const std::string &failure : results.allFailures()) {
        out << (first ? "" : ", ") << jsonText(failure);
        first = false;
    }
    out << "]\n}\n";
    // A failed open puts the stream in a failed state and turns the writes into no-ops, so this
    // one test covers it.
    return bool(out);
}

bool writePlot(const Results &results, const std::string &directory, const std::vector<uint32_t> &sizes)
{
    // Must equal THROUGHPUT in scenarios.cpp, and config below must equal caseName(size, 1, 1);
    // otherwise median() finds nothing and the columns fill with NaN.
    const std::string scenario = "1. throughput";
    const std::string data = directory + "/throughput.dat";
    std::ofstream table(data, std::ios::trunc);
    table << "# payload_bytes";
    for (const char *name : CONTENDERS)
        table << " " << name << "_msgs " << name << "_bytes";
    table << "\n";
    for (uint32_t size : sizes) {
        const std::string config = "payload " + std::to_string(size) + ", 1 poster, 1 subscriber";
        table << (size == 0 ? 1 : size); // the log axis has no 0: 0 B is drawn at 1 B
        for (const char *name : CONTENDERS) {
            const double msgs = results.median(scenario, config, name, "messages/s");
            const double bytes = results.median(scenario, config, name, "bytes/s");
            // A log axis cannot show 0, so absent figures are written as NaN, which the script
            // declares as missing. The bytes/s of payload 0 is such a case, because recordRate
            // does not store it.
            table << " " << (msgs > 0 ? jsonNumber(msgs) : "NaN") << " "
                  << (bytes > 0 ? jsonNumber(bytes) : "NaN");
        }
        table << "\n";
    }
    // gnuplot reads this file from another process, so the buffered rows have to be written out
    // first.
    table.close();
    // Tries the terminal in a throwaway gnuplot run; a non-zero exit selects plain png. Without
    // gnuplot installed this fails too, and the last call then makes the function return false.
    const bool cairo = std::system("gnuplot -e 'set terminal pngcairo' >/dev/null 2>&1") == 0;
    const std::string script = directory + "/throughput.gp";
    std::ofstream gp(script, std::ios::trunc);
    gp << "set terminal " << (cairo ? "pngcairo" : "png") << " size 1200,500\n"
       << "set output '" << directory << "/throughput.png'\n"
       << "set datafile missing 'NaN'\nset logscale xy\nset grid\n"
       << "set xlabel 'payload bytes (0 B drawn at 1 B)'\n"
       << "set multiplot layout 1,2 title 'one poster, one subscriber (medians)'\n"
       << "set ylabel 'messages/s'\nset key left bottom\n"
       << "plot '" << data << "' using 1:2 with linespoints title 'bus', '' using 1:4 with linespoints title 'bare handoff',"
       << " '' using 1:6 with linespoints title 'lock-free queue', '' using 1:8 with linespoints title 'ZeroMQ inproc'\n"
       << "set ylabel 'bytes/s'\nset key right bottom\n"
       << "plot '" << data << "' using 1:3 with linespoints title 'bus', '' using 1:5 with linespoints title 'bare handoff',"
       << " '' using 1:7 with linespoints title 'lock-free queue', '' using 1:9 with linespoints title 'ZeroMQ inproc',"
       << " '' using 1:11 with linespoints title 'memcpy'\n"
       << "unset multiplot\n";
    gp.close();
    return std::system(("gnuplot '" + script + "' 2>&1").c_str()) == 0;
}

} // namespace bench
