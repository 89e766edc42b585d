#include "report/prometheus.h"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "report/sections.h"
#include "util/inert.h"
#include "util/strfmt.h"

namespace dbsage::report {

namespace {

using model::Level;

struct GradeValue {
  std::string_view grade;
  int value;
};
constexpr std::array<GradeValue, 5> kGrades{{{"A", 4}, {"B", 3}, {"C", 2}, {"D", 1}, {"F", 0}}};

int gradeValue(std::string_view grade) {
  for (const GradeValue &g : kGrades) {
    if (g.grade == grade) return g.value;
  }
  return 0;
}

// Backslash and line feed take a backslash in HELP texts and label values,
// a double quote only in label values (`quoted`).
std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// A label value as written, before the format's escapes. The format takes
// any UTF-8, but a reader that prints the file (cat, a pager) would obey a
// raw control or bidi character, so each shows as the other reports show it;
// a line feed stays, as the format escapes it.
std::string shown(std::string_view value) {
  return util::inert(value, "\n");
}

std::string label(std::string_view name, std::string_view value) {
  return util::strfmt("%s=\"%s\"", name, escaped(shown(value), true));
}

// Writes one gauge family after another, each series with the target's labels.
class Exposition {
public:
  explicit Exposition(const model::Target &target)
      : targetLabels_(label("host", target.host) + "," + label("port", target.port) + "," +
                      label("dbname", target.database) + "," + label("user", target.user)) {}

  void family(std::string_view name, std::string_view help) {
    name_ = name;
    text_ += util::strfmt("# HELP %s %s\n# TYPE %s gauge\n", name, escaped(help, false), name);
  }

  // `labels` are the series' own, already formed, after the target's.
  void sample(std::string_view labels, std::string_view value) {
    const std::string all =
        labels.empty() ? targetLabels_ : targetLabels_ + "," + std::string(labels);
    text_ += util::strfmt("%s{%s} %s\n", name_, all, value);
  }

  const std::string &text() const { return text_; }

private:
  std::string targetLabels_;
  std::string name_;
  std::string text_;
};

// One level per (id, database), the highest-ranked of the findings sharing
// them (one per standby, say). Keyed by the texts as written, so that two
// names written alike (differing only in invalid bytes, or a control and its
// escape) make one series, not a duplicate. label() shows a key once more,
// which leaves it as it is.
std::map<std::pair<std::string, std::string>, int> findingLevels(const model::Report &report) {
  std::map<std::pair<std::string, std::string>, int> levels;
  for (const model::Advice &a : report.All()) {
    const auto [it, added] =
        levels.try_emplace({shown(a.id), shown(a.database)}, model::rank(a.level));
    if (!added && model::rank(a.level) > it->second) it->second = model::rank(a.level);
  }
  return levels;
}

} // namespace

util::Status WritePrometheus(util::Writer &out, const model::Report &report) {
  const model::RunContext &context = report.Context();
  Exposition doc(context.target);

  doc.family("dbsage_findings", "Findings of the run by level, accepted findings left out.");
  for (const Level level : kSummaryLevels)
    doc.sample(label("level", model::String(level)), std::to_string(report.Count(level)));

  doc.family("dbsage_findings_accepted",
             "Findings of the run matched by an accepted-finding rule.");
  doc.sample("", std::to_string(report.AcceptedCount()));

  doc.family("dbsage_grade", "Grade of the run: A=4, B=3, C=2, D=1, F=0.");
  doc.sample("", std::to_string(gradeValue(report.Grade())));

  doc.family("dbsage_score", "Score of the run, 0 to 100.");
  doc.sample("", std::to_string(report.Score()));

  doc.family("dbsage_finding_level",
             "Level of each kind of finding per database (ok=0, info=1, todo=2, warn=3, bad=4, "
             "unknown=5), the highest when several share both.");
  for (const auto &[key, level] : findingLevels(report))
    doc.sample(label("id", key.first) + "," + label("database", key.second), std::to_string(level));

  doc.family("dbsage_run_duration_seconds", "How long the run took.");
  doc.sample("", util::strfmt("%.3f", static_cast<double>(context.duration.count()) / 1000.0));

  doc.family("dbsage_run_timestamp_seconds", "When the run's report was made, as Unix time.");
  const auto unixSeconds =
      std::chrono::floor<std::chrono::seconds>(context.generatedAt.time_since_epoch());
  doc.sample("", std::to_string(unixSeconds.count()));

  return out.Write(doc.text());
}

} // namespace dbsage::report
