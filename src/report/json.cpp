/*
 * Builds the whole JSON report as one string in memory and hands it to `out` in a single Write
 * call. ObjectWriter and writeArray lay out objects and arrays with two-blank indents, nesting by
 * passing the depth on. member() returns the shared string, so each value is appended right after
 * its key. WriteJSON writes the fixed members, then writeContext adds target, time, version,
 * accepted count and the baseline lists.
 */
#include "report/json.h"

#include "util/time.h"
#include "util/utf8.h"

namespace dbsage::report {

namespace {

void appendEscaped(std::string &out, char32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out.push_back(kHex[(r >> shift) & 0xF]);
}

// Members are written one per line, indented two blanks per level.
class ObjectWriter {
public:
  ObjectWriter(std::string &out, int depth) : out_(out), depth_(depth) { out_ += "{"; }

  // A comma goes only before members after the first; the value must be appended before the next
  // member() or close() call, or it would land after the wrong key.
  std::string &member(std::string_view key) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    indent(depth_ + 1);
    out_ += jsonString(key);
    out_ += ": ";
    return out_;
  }
  // An object with no members stays "{}" on one line; otherwise the brace goes on its own line at
  // the object's depth.
  void close() {
    if (!first_) {
      out_ += "\n";
      indent(depth_);
    }
    out_ += "}";
  }
  void indent(int depth) { out_.append(static_cast<std::size_t>(2 * depth), ' '); }

private:
  std::string &out_;
  int depth_;
  bool first_ = true;
};

// Callers handle the empty case themselves, writing "[]" or null or leaving the member out, since
// an empty vector would come out as "[", a line break, indent and "]".
template <class T, class F>
void writeArray(std::string &out, const std::vector<T> &items, int depth, F writeItem) {
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out.append(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    writeItem(out, items[i], depth + 1);
  }
  out += "\n";
  out.append(static_cast<std::size_t>(2 * depth), ' ');
  out += "]";
}

// Any change other than New is named "same"; writeAdvice calls this only when the change is not
// None.
std::string_view changeName(model::Change change) {
  return change == model::Change::New ? "new" : "same";
}

void writeAdvice(std::string &out, const model::Advice &a, int depth) {
  ObjectWriter obj(out, depth);
  obj.member("level") += jsonString(model::String(a.level));
  obj.member("section") += jsonString(a.section);
  obj.member("title") += jsonString(a.title);
  obj.member("message") += jsonString(a.message);
  // Detail, reference and database are left out when empty, while level, section, title, message
  // and id are always written.
  if (!a.detail.empty()) obj.member("detail") += jsonString(a.detail);
  if (!a.docRef.empty()) obj.member("doc_ref") += jsonString(a.docRef);
  if (!a.database.empty()) obj.member("database") += jsonString(a.database);
  obj.member("id") += jsonString(a.id);
  if (a.change != model::Change::None) obj.member("change") += jsonString(changeName(a.change));
  if (a.accepted) obj.member("accepted") += "true";
  obj.close();
}

// A finding of the baseline that the run no longer has (resolved or not seen).
void writeResolved(std::string &out, const model::Advice &a, int depth) {
  ObjectWriter obj(out, depth);
  obj.member("level") += jsonString(model::String(a.level));
  obj.member("section") += jsonString(a.section);
  obj.member("title") += jsonString(a.title);
  if (!a.database.empty()) obj.member("database") += jsonString(a.database);
  obj.member("id") += jsonString(a.id);
  obj.close();
}

void writeTarget(std::string &out, const model::Target &target) {
  ObjectWriter obj(out, 1);
  obj.member("host") += jsonString(target.host);
  obj.member("port") += jsonString(target.port);
  obj.member("database") += jsonString(target.database);
  obj.member("user") += jsonString(target.user);
  obj.close();
}

// The context members, after the members every report has.
void writeContext(ObjectWriter &obj, const model::Report &report) {
  const model::RunContext &context = report.Context();
  writeTarget(obj.member("target"), context.target);
  obj.member("generated_at") += jsonString(util::rfc3339(context.generatedAt));
  obj.member("dbsage_version") += jsonString(context.dbsageVersion);
  if (!context.acceptFile.empty()) {
    obj.member("accepted") += std::to_string(report.AcceptedCount());
  }
  // With a comparison "resolved" is always present, as "[]" when empty, while "not_seen" appears
  // only with entries.
  if (report.Compared()) {
    std::string &resolved = obj.member("resolved");
    if (report.Resolved().empty()) {
      resolved += "[]";
    } else {
      writeArray(resolved, report.Resolved(), 1, writeResolved);
    }
    if (!report.NotSeen().empty()) {
      writeArray(obj.member("not_seen"), report.NotSeen(), 1, writeResolved);
    }
  }
}

} // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const util::Rune rune = util::decodeRune(text, i);
    const char32_t r = rune.value;
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x2028 || r == 0x2029) {
      appendEscaped(out, r);
    } else {
      out.append(text.substr(i, rune.width));
    }
    i += rune.width;
  }
  out += "\"";
  return out;
}

util::Status WriteJSON(util::Writer &out, const model::Report &report) {
  std::string doc;
  ObjectWriter obj(doc, 0);
  obj.member("server_version") += jsonString(report.ServerVersion());
  std::string &advice = obj.member("advice");
  // No shown findings gives null here, not an empty array.
  if (report.Shown().empty()) {
    advice += "null";
  } else {
    writeArray(advice, report.Shown(), 1, writeAdvice);
  }
  std::string &summary = obj.member("summary");
  // Counts form a nested object at depth 1, one member per level in the order Summary() yields
  // them.
  ObjectWriter counts(summary, 1);
  for (const auto &[level, count] : report.Summary())
    counts.member(level) += std::to_string(count);
  counts.close();
  obj.member("grade") += jsonString(report.Grade());
  if (!report.Databases().empty()) {
    writeArray(obj.member("databases"), report.Databases(), 1,
               [](std::string &o, const std::string &name, int) { o += jsonString(name); });
  }
  writeContext(obj, report);
  obj.close();
  doc += "\n";
  return out.Write(doc);
}

} // namespace dbsage::report
