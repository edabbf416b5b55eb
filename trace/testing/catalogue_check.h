// The catalogue check: what a program registers (the tracepoints' signature
// texts, the probes' declarations with their levels and field layouts) and
// what a session records (the CTF metadata of every event) set against the
// expected catalogue (testing/catalogue.h), as a list of differences, one
// line each, empty when they agree.
//
// `describe_probes` reads the registered descriptors in this process (the
// catalogue program prints them, testing/catalogue_app.cpp);
// `parse_listing` reads that print back; `parse_metadata` reads the
// metadata text that babeltrace2 prints for a trace. Test-only, one thread.
#pragma once

#include <lttng/tracepoint-types.h>
#include <lttng/ust-events.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "trace/testing/catalogue.h"

namespace tq::trace::testing {

// The level the tracing tools show for an event that declares none: the
// library's default, TRACE_DEBUG_LINE.
inline constexpr int kLibraryDefaultLevel = 13;

// One event as a program registered it or a session described it; the
// parts a source cannot tell stay empty (kUnknown for the level).
struct Observed {
  static constexpr int kUnknown = -100;
  int level = kUnknown;
  std::string signature;        // the tracepoint's, as its emit sites see it
  std::string probe_signature;  // the probe's declaration
  std::string fields;           // in the catalogue's notation
  std::string declaration;      // events sharing one declaration share this
};
using ObservedCatalogue = std::map<std::string, Observed>;

namespace detail {

inline std::string integer_spec(const lttng_ust_type_common* t) {
  auto* i = reinterpret_cast<const struct lttng_ust_type_integer*>(t);
  std::string s = (i->signedness ? "s" : "u") + std::to_string(i->size) + (i->base == 16 ? "x" : "");
  if (i->alignment != 8) s += "@align" + std::to_string(i->alignment);  // records must be packed
  if (i->reverse_byte_order) s += "@reversed";
  return s;
}

inline std::string type_spec(const lttng_ust_type_common* t) {
  switch (t->type) {
    case lttng_ust_type_integer:
      return integer_spec(t);
    case lttng_ust_type_string:
      return "string";
    default:
      return "type" + std::to_string(int(t->type));  // none of the catalogue's
  }
}

}  // namespace detail

// The fields of a probe declaration in the catalogue's notation: a
// sequence's length field folds into the sequence.
inline std::string describe_fields(const lttng_ust_tracepoint_class& cls) {
  std::vector<std::pair<std::string, std::string>> out;  // name, type
  for (size_t i = 0; i < cls.nr_fields; ++i) {
    const lttng_ust_event_field* f = cls.fields[i];
    std::string hidden = f->nowrite ? "@hidden" : "";
    if (f->type->type != lttng_ust_type_sequence) {
      out.emplace_back(f->name, detail::type_spec(f->type) + hidden);
      continue;
    }
    auto* seq = reinterpret_cast<const struct lttng_ust_type_sequence*>(f->type);
    std::string len = "?";
    // The length is the named field, or the one just before.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (seq->length_name == nullptr ? it == out.rbegin() : it->first == seq->length_name) {
        len = it->second;
        out.erase(std::next(it).base());
        break;
      }
    }
    out.emplace_back(f->name, "seq<" + detail::type_spec(seq->elem_type) + ">/" + len + hidden);
  }
  std::string s;
  for (const auto& [name, type] : out) s += (s.empty() ? "" : " ") + name + ":" + type;
  return s;
}

// The events of the given probe descriptors, with the signature of each
// tracepoint among `tracepoints` (the program's table of them).
inline ObservedCatalogue describe_probes(const std::vector<const lttng_ust_probe_desc*>& probes,
                                         const std::vector<const lttng_ust_tracepoint*>& tracepoints) {
  ObservedCatalogue seen;
  std::map<const void*, std::string> declarations;
  for (const lttng_ust_probe_desc* desc : probes) {
    for (unsigned i = 0; i < desc->nr_events; ++i) {
      const lttng_ust_event_desc* ev = desc->event_desc[i];
      Observed& o = seen[std::string(desc->provider_name) + ":" + ev->event_name];
      o.level = ev->loglevel != nullptr && *ev->loglevel != nullptr ? **ev->loglevel : kNoLevel;
      o.probe_signature = ev->tp_class->signature;
      o.fields = describe_fields(*ev->tp_class);
      auto [it, added] = declarations.emplace(ev->tp_class, ev->event_name);
      o.declaration = std::string(desc->provider_name) + ":" + it->second;
    }
  }
  for (const lttng_ust_tracepoint* tp : tracepoints) {
    auto it = seen.find(std::string(tp->provider_name) + ":" + tp->event_name);
    if (it != seen.end()) it->second.signature = tp->signature;
    else seen[std::string(tp->provider_name) + ":" + tp->event_name].signature = tp->signature;
  }
  return seen;
}

// The catalogue program's print: one event a line,
// "provider:event<TAB>level<TAB>declaration<TAB>signature<TAB>probe signature<TAB>fields".
inline std::string format_listing(const ObservedCatalogue& seen) {
  std::string out;
  for (const auto& [name, o] : seen) {
    out += name + "\t" + std::to_string(o.level) + "\t" + o.declaration + "\t" + o.signature + "\t" +
           o.probe_signature + "\t" + o.fields + "\n";
  }
  return out;
}

inline ObservedCatalogue parse_listing(const std::string& text) {
  ObservedCatalogue seen;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::vector<std::string> cols;
    std::istringstream ls(l);
    for (std::string c; std::getline(ls, c, '\t');) cols.push_back(c);
    if (cols.size() == 5) cols.emplace_back();  // an event without fields
    if (cols.size() != 6 || cols[0].find(':') == std::string::npos) continue;
    Observed& o = seen[cols[0]];
    o.level = std::stoi(cols[1]);
    o.declaration = cols[2];
    o.signature = cols[3];
    o.probe_signature = cols[4];
    o.fields = cols[5];
  }
  return seen;
}

// The events of a CTF 1.8 metadata text as LTTng writes it: one declaration
// a line, field names prefixed by an underscore, a sequence as its length
// field followed by "elem[ __name_length ]". Levels and fields only.
inline ObservedCatalogue parse_metadata(const std::string& text) {
  static const std::regex name_re(R"x(^\s*name = "([^"]+)";)x");
  static const std::regex level_re(R"x(^\s*loglevel = (\d+);)x");
  static const std::regex int_re(
      R"x(^\s*integer \{ size = (\d+); align = (\d+); signed = (\d); encoding = \w+; base = (\d+); \} _(\w+)(\[ _(\w+) \])?;)x");
  static const std::regex str_re(R"x(^\s*string(?: \{[^}]*\})? _(\w+);)x");
  ObservedCatalogue events;
  Observed* cur = nullptr;
  std::vector<std::pair<std::string, std::string>> fields;
  auto close = [&] {
    if (cur == nullptr) return;
    for (const auto& [name, type] : fields) cur->fields += (cur->fields.empty() ? "" : " ") + name + ":" + type;
    cur = nullptr;
    fields.clear();
  };
  bool in_event = false;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (l.rfind("event {", 0) == 0) {
      close();
      in_event = true;
      continue;
    }
    if (!in_event) continue;
    if (cur == nullptr && std::regex_search(l, m, name_re)) {
      cur = &events[m[1]];
    } else if (cur != nullptr && std::regex_search(l, m, level_re)) {
      cur->level = std::stoi(m[1]);
    } else if (cur != nullptr && std::regex_search(l, m, int_re)) {
      std::string type = (m[3] == "1" ? "s" : "u") + m[1].str() + (m[4] == "16" ? "x" : "");
      if (m[2] != "8") type += "@align" + m[2].str();
      if (m[6].matched) {
        // The element of a sequence: fold it with its length field.
        std::string len = "?";
        if (!fields.empty() && fields.back().first == m[7].str()) {
          len = fields.back().second;
          fields.pop_back();
        }
        fields.emplace_back(m[5], "seq<" + type + ">/" + len);
      } else {
        fields.emplace_back(m[5], type);
      }
    } else if (cur != nullptr && std::regex_search(l, m, str_re)) {
      fields.emplace_back(m[1], "string");
    } else if (l.rfind("};", 0) == 0) {
      close();
      in_event = false;
    }
  }
  close();
  return events;
}

// Which parts of the observed events a check compares.
struct CheckParts {
  bool signatures = true;    // the tracepoint's and the probe's
  bool declarations = true;  // event classes
  // The level an event without one shows: kNoLevel in the descriptors,
  // kLibraryDefaultLevel in the tools' lists and the metadata.
  int no_level_as = kNoLevel;
};

// Every difference between `table` and `seen`, one line each; empty when
// they agree. Events of providers outside `table` are not looked at.
inline std::vector<std::string> catalogue_differences(const std::vector<EventSpec>& table,
                                                      const ObservedCatalogue& seen, CheckParts parts = {}) {
  std::vector<std::string> diffs;
  auto differ = [&](const std::string& name, const char* what, const std::string& want, const std::string& got) {
    if (want != got) diffs.push_back(name + ": " + what + " \"" + got + "\", expected \"" + want + "\"");
  };
  std::set<std::string> providers, expected;
  std::map<std::string, std::set<std::string>> class_members;  // class -> events
  std::map<std::string, const EventSpec*> by_name;
  for (const EventSpec& e : table) {
    by_name[full_name(e)] = &e;
    if (e.event_class != nullptr) class_members[std::string(e.provider) + ":" + e.event_class].insert(full_name(e));
  }
  std::map<std::string, std::set<std::string>> declaration_users;  // observed declaration -> events
  for (const auto& [name, o] : seen) declaration_users[o.declaration].insert(name);

  for (const EventSpec& e : table) {
    const std::string name = full_name(e);
    providers.insert(e.provider);
    expected.insert(name);
    auto it = seen.find(name);
    if (it == seen.end()) {
      diffs.push_back(name + ": not registered");
      continue;
    }
    const Observed& o = it->second;
    differ(name, "level", std::to_string(e.level == kNoLevel ? parts.no_level_as : e.level), std::to_string(o.level));
    differ(name, "fields", e.fields, o.fields);
    if (parts.signatures) {
      differ(name, "signature", e.signature, o.signature);
      differ(name, "probe signature", e.signature, o.probe_signature);
    }
    if (parts.declarations) {
      // The events of a class share one declaration. Any other event has one
      // of its own, or shares it with events the table declares alike (rows
      // that read "as" it); trace tools see no difference there.
      std::set<std::string> want = {name};
      if (e.event_class != nullptr) want = class_members[std::string(e.provider) + ":" + e.event_class];
      const std::set<std::string>& got = declaration_users[o.declaration];
      bool ok = want == got;
      if (!ok && e.event_class == nullptr) {
        ok = std::all_of(got.begin(), got.end(), [&](const std::string& other) {
          auto t = by_name.find(other);
          return t != by_name.end() && t->second->event_class == nullptr &&
                 std::string(t->second->signature) == e.signature && std::string(t->second->fields) == e.fields;
        });
      }
      if (!ok) {
        std::string w, g;
        for (const auto& x : want) w += (w.empty() ? "" : " ") + x;
        for (const auto& x : got) g += (g.empty() ? "" : " ") + x;
        differ(name, "declaration shared by", w, g);
      }
    }
  }
  for (const auto& [name, o] : seen) {
    if (providers.count(name.substr(0, name.find(':'))) && !expected.count(name)) {
      diffs.push_back(name + ": registered, not in the catalogue");
    }
  }
  return diffs;
}

}  // namespace tq::trace::testing
