// The completion engine walks the words typed so far through every synopsis of
// the command and offers what the synopses that still fit allow next.
#include "usage/complete.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "base/json.h"
#include "hosts/catalogue.h"
#include "kube/kube.h"
#include "net/http.h"
#include "usage/grammar.h"
#include "workspaces/workspaces.h"

namespace vx::usage {

namespace {

// Which list a placeholder's names come from. A placeholder that is not here
// ("<id>", "<ws|wss-url>") is completed with nothing.
NameSource sourceOf(std::string_view command, std::string_view placeholder) {
  if (placeholder == "workspace") return NameSource::workspaces;
  if (placeholder == "cluster") return NameSource::clusters;
  if (placeholder == "cluster-id") return NameSource::clusterIDs;
  if (placeholder == "name" && command == "host") return NameSource::hosts;
  return NameSource::none;
}

// How far one synopsis got through the typed words.
struct Walk {
  size_t pos = 0;                 // the next positional
  std::set<std::string> used;     // flags already given
  const Flag* pending = nullptr;  // a flag whose value is the next word
};

bool atRest(const Synopsis& s, const Walk& w) {
  return w.pos < s.positionals.size() && s.positionals[w.pos].kind == Positional::Kind::rest;
}

const Flag* findFlag(const Synopsis& s, std::string_view word, bool& inlineValue) {
  for (const Flag& f : s.flags) {
    inlineValue = false;
    if (word == f.name) return &f;
    if (!f.takesValue()) continue;
    // "--api=URL", and "-ojson" for a one-letter flag.
    inlineValue = word.starts_with(f.name + "=") ||
                  (f.name.size() == 2 && word.size() > 2 && word.starts_with(f.name));
    if (inlineValue) return &f;
  }
  return nullptr;
}

// Walks the words after the command word; false when the synopsis cannot
// have been meant.
bool walk(const Synopsis& s, std::span<const std::string> words, Walk& w) {
  for (const std::string& word : words) {
    if (w.pending != nullptr) {
      w.pending = nullptr;
      continue;
    }
    if (atRest(s, w)) continue;  // free arguments take everything that follows
    if (word.size() > 1 && word[0] == '-') {
      bool inlineValue = false;
      const Flag* f = findFlag(s, word, inlineValue);
      if (f == nullptr) return false;
      w.used.insert(f->name);
      if (f->takesValue() && !inlineValue) w.pending = f;
      continue;
    }
    if (w.pos >= s.positionals.size()) return false;
    const Positional& p = s.positionals[w.pos];
    if (p.kind == Positional::Kind::word && p.text != word) return false;
    ++w.pos;
  }
  return true;
}

class Collector {
 public:
  explicit Collector(std::string_view current) : current_(current) {}
  void add(std::string_view text, std::string_view description = {}) {
    if (!text.starts_with(current_)) return;
    if (!seen_.insert(std::string(text)).second) return;
    out_.push_back({std::string(text), std::string(description)});
  }
  bool empty() const { return out_.empty(); }
  std::vector<Candidate> take() { return std::move(out_); }

 private:
  std::string_view current_;
  std::set<std::string, std::less<>> seen_;
  std::vector<Candidate> out_;
};

}  // namespace

Candidates candidatesFor(cli::CommandTable table, std::span<const std::string> before,
                         std::string_view current) {
  const std::vector<Form> all = commandForms(table);
  Candidates result;
  Collector words(current);
  auto addCommands = [&] {
    for (const Form& f : all) words.add(f.synopsis.command, f.description);
  };
  if (before.empty()) {
    addCommands();
    result.fixed = words.take();
    return result;
  }

  const std::string& command = before[0];
  std::span<const std::string> rest = before.subspan(1);
  Collector values(current);
  Collector flags(current);
  bool wantsName = false;
  for (const Form& form : all) {
    const Synopsis& s = form.synopsis;
    Walk w;
    if (s.command != command || !walk(s, rest, w)) continue;
    if (w.pending != nullptr) {
      for (const std::string& choice : w.pending->choices()) values.add(choice);
      continue;
    }
    if (atRest(s, w)) continue;
    bool wordNext =
        w.pos < s.positionals.size() && s.positionals[w.pos].kind == Positional::Kind::word;
    // A flag belongs after the synopsis's fixed words ("host rdp --no-launch").
    for (const Flag& f : s.flags) {
      if (!wordNext && !w.used.contains(f.name)) flags.add(f.name);
    }
    if (w.pos >= s.positionals.size()) continue;
    const Positional& p = s.positionals[w.pos];
    if (p.kind == Positional::Kind::word) {
      words.add(p.text, form.description);
    } else if (p.text == "command") {
      addCommands();
    } else if (NameSource src = sourceOf(command, p.text); src != NameSource::none) {
      wantsName = true;
      // Names that begin with "-" would be taken for flags anyway.
      if (!current.starts_with("-") && result.names == NameSource::none) result.names = src;
    }
  }
  // A flag's value is all that can come next; flags are offered when asked
  // for with "-", or when nothing else fits.
  if (!values.empty()) {
    result.fixed = values.take();
    result.names = NameSource::none;
    return result;
  }
  result.fixed = words.take();
  if (current.starts_with("-") || (result.fixed.empty() && !wantsName)) {
    for (Candidate& c : flags.take()) result.fixed.push_back(std::move(c));
  }
  return result;
}

namespace {

// Every request of the sub-context shares one deadline, so a slow service
// cannot hold the shell up for longer than the budget.
class DeadlineClient final : public net::HttpClient {
 public:
  DeadlineClient(std::shared_ptr<net::HttpClient> inner, std::chrono::steady_clock::time_point end)
      : inner_(std::move(inner)), end_(end) {}
  Result<net::HttpResponse> send(const net::HttpRequest& req) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failf("out of time");
    net::HttpRequest bounded = req;
    if (!bounded.timeout || *bounded.timeout > left) bounded.timeout = left;
    return inner_->send(bounded);
  }

 private:
  std::shared_ptr<net::HttpClient> inner_;
  std::chrono::steady_clock::time_point end_;
};

template <class T, class Field>
std::vector<std::string> namesOf(const std::vector<T>& list, Field field) {
  std::vector<std::string> names;
  for (const T& record : list) names.push_back(record.*field);
  return names;
}

}  // namespace

Result<std::vector<std::string>> fetchNames(Context& ctx, NameSource source,
                                            std::chrono::milliseconds budget) {
  std::ostringstream sink;
  Context quiet = ctx.with(sink, sink);
  quiet.stdoutIsTerminal = quiet.stderrIsTerminal = false;
  auto end = std::chrono::steady_clock::now() + budget;
  quiet.httpFactory = [factory = ctx.httpFactory, end](const Env& env) {
    return std::make_shared<DeadlineClient>(factory(env), end);
  };
  switch (source) {
    case NameSource::workspaces: {
      auto list = workspaces::fetchWorkspaces(quiet);
      if (!list) return fail(list.error());
      return namesOf(*list, &workspaces::workspace::Name);
    }
    case NameSource::hosts: {
      auto list = hosts::fetchHosts(quiet);
      if (!list) return fail(list.error());
      return namesOf(*list, &hosts::remoteHost::DisplayName);
    }
    case NameSource::clusters:
    case NameSource::clusterIDs: {
      auto list = kube::fetchClusters(quiet);
      if (!list) return fail(list.error());
      return namesOf(*list, source == NameSource::clusters ? &kube::kubeCluster::Name
                                                           : &kube::kubeCluster::ID);
    }
    case NameSource::none:
      break;
  }
  return std::vector<std::string>{};
}

}  // namespace vx::usage
