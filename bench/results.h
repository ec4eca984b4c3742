// results.h - every measured figure of a run, kept per repetition, and what
// the report makes of them (medians and spread, tables, JSON, plot).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
    size_t samples = 0;
};

Summary summarize(std::vector<double> samples);
double percentile(std::vector<long> values, double fraction);

struct Series {
    std::string scenario;
    std::string config;
    std::string contender;
    std::string metric;
    std::vector<double> samples;
};

struct Verdict {
    std::string target;
    std::string figure;
    bool met = false;
    double value = 0; // the figure compared (a ratio, µs ratio, %, bytes)
    double bound = 0; // what it is compared with
};

class Results {
public:
    void add(const std::string &scenario, const std::string &config, const std::string &contender,
             const std::string &metric, double sample);
    // Median of a series, or 0 when it was not measured.
    double median(const std::string &scenario, const std::string &config,
                  const std::string &contender, const std::string &metric) const;
    const Series *find(const std::string &scenario, const std::string &config,
                       const std::string &contender, const std::string &metric) const;
    const std::vector<Series> &all() const { return series; }
    void addVerdict(const Verdict &verdict) { verdicts.push_back(verdict); }
    const std::vector<Verdict> &allVerdicts() const { return verdicts; }
    void addFailure(const std::string &what) { failures.push_back(what); }
    const std::vector<std::string> &allFailures() const { return failures; }
    void setNote(const std::string &key, const std::string &value) { notes[key] = value; }
    const std::map<std::string, std::string> &allNotes() const { return notes; }

private:
    std::vector<Series> series;
    std::vector<Verdict> verdicts;
    std::vector<std::string> failures;
    std::map<std::string, std::string> notes;
};

// The Markdown report on out, results.json and throughput.png in directory.
void printTables(const Results &results, std::FILE *out);
bool writeJson(const Results &results, const std::string &path);
bool writePlot(const Results &results, const std::string &directory, const std::vector<uint32_t> &sizes);

} // namespace bench
