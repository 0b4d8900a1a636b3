// The kubeconfig merge. The file is edited as a YAML tree that keeps the
// user's comments, anchors and layout; only the cluster's own entries and the
// current context change, and the result is decoded and compared with the old
// file before anyone writes it.
#include "kube/kubeconfig.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/platform.h"
#include "service/config.h"
#include "yaml/document.h"
#include "yaml/values.h"

namespace vx::kube {

const std::string_view kUnsafeEdit =
    "its YAML anchors or merge keys stop vx editing it safely, so add the cluster by hand";

namespace {

using yaml::Document;
using yaml::Kind;
using yaml::Node;

// Larger kubeconfigs are refused, and never read whole: the merge holds the
// text, one tree of it and its plain value at once.
constexpr size_t kMaxKubeconfigBytes = size_t(64) << 20;

Error tooLarge() {
  return Error("it is larger than 64 MiB");
}

Error unsafeEdit() {
  return Error(std::string(kUnsafeEdit));
}

// What the merge puts under a key: nothing (the key goes), a nested set, a
// string or a list of strings.
struct Field;
using Fields = std::vector<Field>;
struct Field {
  enum class Type { none, nested, text, list };
  std::string key;
  Type type = Type::none;
  std::string text;
  std::vector<std::string> list;
  Fields nested;
};

Field make(std::string key, Field::Type type) {
  Field f;
  f.key = std::move(key);
  f.type = type;
  return f;
}
Field text(std::string key, std::string s) {
  Field f = make(std::move(key), Field::Type::text);
  f.text = std::move(s);
  return f;
}
Field list(std::string key, std::vector<std::string> items) {
  Field f = make(std::move(key), Field::Type::list);
  f.list = std::move(items);
  return f;
}
Field nested(std::string key, Fields fields) {
  Field f = make(std::move(key), Field::Type::nested);
  f.nested = std::move(fields);
  return f;
}
Field none(std::string key) {
  return make(std::move(key), Field::Type::none);
}

bool isNull(const Node* n) {
  return n != nullptr && (n->isNull() || (n->kind() == Kind::scalar && n->tag() == "!!null"));
}

Node* resolveAlias(Node* n) {
  while (n != nullptr && n->kind() == Kind::alias) n = n->target();
  return n;
}

// The value under the first key with this text, through aliases; a null value
// counts as absent.
Node* mapValue(Node* m, std::string_view key) {
  if (m == nullptr || !m->isMapping()) return nullptr;
  Node* v = resolveAlias(m->get(key));
  return isNull(v) ? nullptr : v;
}

// A scalar that reads as exactly this string.
bool sameString(const Node& n, std::string_view s) {
  if (n.kind() != Kind::scalar || n.value() != s) return false;
  if (n.tag() == "!!str") return true;
  if (!n.tag().empty()) return false;
  return n.style() != yaml::ScalarStyle::plain || !yaml::plainNeedsQuotes(s);
}

bool namedEntry(Node* item, std::string_view name) {
  const Node* n = mapValue(item, "name");
  return n != nullptr && n->kind() == Kind::scalar && n->value() == name;
}

// Every node of a subtree, keys included.
template <class Visit>
void walk(const Node& n, Visit& visit) {
  visit(n);
  for (const auto& e : n.entries()) {
    if (e.key) walk(*e.key, visit);
    if (e.value) walk(*e.value, visit);
  }
}

// The edits of one merge. Before a node leaves the tree it is checked for an
// anchor that an alias elsewhere still names: dropping it would leave that
// alias without its node (a file that no longer reads) or pointing at an
// older node of the same name, so such an edit is refused.
class Editor {
 public:
  explicit Editor(Document& doc) : doc_(doc) {
    if (const Node* root = doc.root()) {
      auto visit = [&](const Node& n) { aliases_ = aliases_ || n.kind() == Kind::alias; };
      walk(*root, visit);
    }
  }

  Result<> mayDrop(std::initializer_list<const Node*> victims) const {
    if (!aliases_) return {};
    std::set<const Node*> anchored;
    auto collect = [&](const Node& n) {
      if (!n.anchor().empty()) anchored.insert(&n);
    };
    for (const Node* v : victims) {
      if (v != nullptr) walk(*v, collect);
    }
    if (anchored.empty()) return {};
    bool dangling = false;
    auto look = [&](const Node& n, auto& self) -> void {
      for (const Node* v : victims) {
        if (&n == v) return;
      }
      if (n.kind() == Kind::alias && anchored.contains(n.target())) dangling = true;
      for (const auto& e : n.entries()) {
        if (e.key) self(*e.key, self);
        if (e.value) self(*e.value, self);
      }
    };
    look(*doc_.root(), look);
    if (dangling) return fail(unsafeEdit());
    return {};
  }

  // Puts a value under the key, replacing the first one of that text or
  // appending the pair.
  Result<> setKey(Node* m, std::string_view key, Node value) {
    if (auto ok = mayDrop({m->get(key)}); !ok) return ok;
    return m->replace(key, std::move(value));
  }

  // Strings and lists of strings that the file already holds as they are
  // stay untouched, with their quoting, layout and comments.
  Result<> setText(Node* m, std::string_view key, const std::string& s) {
    if (const Node* old = m->get(key); old != nullptr && sameString(*old, s)) return {};
    return setKey(m, key, Node::string(s));
  }
  Result<> setList(Node* m, std::string_view key, const std::vector<std::string>& items) {
    const Node* old = m->get(key);
    if (old != nullptr && old->isSequence() && old->tag().empty() && old->size() == items.size()) {
      bool same = true;
      for (size_t i = 0; i < items.size() && same; ++i) same = sameString(*old->item(i), items[i]);
      if (same) return {};
    }
    return setKey(m, key, Node::fromJSON(json(items)));
  }

  Result<> deleteKey(Node* m, std::string_view key) {
    const Node* keyNode = nullptr;
    for (const auto& e : m->entries()) {
      if (e.key && e.key->kind() == Kind::scalar && e.key->value() == key) {
        keyNode = e.key.get();
        break;
      }
    }
    if (keyNode == nullptr) return {};
    if (auto ok = mayDrop({keyNode, m->get(key)}); !ok) return ok;
    m->remove(key);
    return {};
  }

  // Applies the fields to a mapping, keys in byte order so that new keys are
  // appended in that order.
  Result<> setFields(Node* m, Fields fields) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field& a, const Field& b) { return a.key < b.key; });
    for (Field& f : fields) {
      const std::string& key = f.key;
      switch (f.type) {
        case Field::Type::none:
          if (auto ok = deleteKey(m, key); !ok) return ok;
          break;
        case Field::Type::nested: {
          Node* inner = mapValue(m, key);
          if (inner == nullptr) {
            if (auto ok = setKey(m, key, Node::mapping()); !ok) return ok;
            inner = m->get(key);
          }
          if (!inner->isMapping()) return failf("its {} field is not a mapping", key);
          if (auto ok = setFields(inner, std::move(f.nested)); !ok) return ok;
          break;
        }
        case Field::Type::text:
          if (auto ok = setText(m, key, f.text); !ok) return ok;
          break;
        case Field::Type::list:
          if (auto ok = setList(m, key, f.list); !ok) return ok;
          break;
      }
    }
    return {};
  }

  // Creates or updates the entry of this name in a section list.
  Result<> upsertEntry(Node* root, std::string_view section, std::string_view field,
                       std::string_view name, Fields fields) {
    Node* list = mapValue(root, section);
    if (list == nullptr) {
      if (auto ok = setKey(root, section, Node::sequence()); !ok) return ok;
      list = root->get(section);
    }
    if (!list->isSequence()) return failf("its {} section is not a list", section);
    for (size_t i = 0; i < list->size(); ++i) {
      Node* item = resolveAlias(list->item(i));
      if (item != nullptr && item->isMapping() && namedEntry(item, name)) {
        return setFields(item, {nested(std::string(field), std::move(fields))});
      }
    }
    Node entry = Node::mapping();
    if (auto ok = setFields(&entry, {text("name", std::string(name)),
                                     nested(std::string(field), std::move(fields))});
        !ok) {
      return ok;
    }
    return list->append(std::move(entry));
  }

  // Removes every entry of this name from a section list.
  Result<> removeEntry(Node* root, std::string_view section, std::string_view name) {
    Node* list = mapValue(root, section);
    if (list == nullptr || !list->isSequence()) return {};
    for (size_t i = list->size(); i-- > 0;) {
      Node* raw = list->item(i);
      Node* item = resolveAlias(raw);
      if (item == nullptr || !item->isMapping() || !namedEntry(item, name)) continue;
      if (auto ok = mayDrop({raw}); !ok) return ok;
      list->removeItem(i);
    }
    return {};
  }

 private:
  Document& doc_;
  bool aliases_ = false;
};

Result<Document> parseKubeconfig(std::string_view text) {
  if (text.size() > kMaxKubeconfigBytes) return fail(tooLarge());
  bool beyondFirst = false;
  auto doc = Document::parse(text, &beyondFirst);
  if (!doc) {
    if (beyondFirst) return failf("it holds more than one YAML document");
    return fail(wrapf(doc.error(), "it is not valid YAML: {}", doc.error()));
  }
  const Node* root = doc->root();
  // A tag of the standard schema other than a mapping's makes the top
  // something else (a set, an ordered map) that keys cannot be added to.
  if (root != nullptr && root->tag().starts_with("!!") && root->tag() != "!!map") {
    return failf("it is not a kubeconfig");
  }
  if (root != nullptr && root->tag().starts_with("tag:yaml.org,2002:") &&
      root->tag() != "tag:yaml.org,2002:map") {
    return failf("it is not a kubeconfig");
  }
  if (root == nullptr || root->isNull() || root->isMapping()) {
    if (auto m = doc->rootMapping(); !m) return failf("it is not a kubeconfig");
    return std::move(*doc);
  }
  return failf("it is not a kubeconfig");
}

std::string contextNamespace(Node* root, std::string_view name) {
  Node* contexts = mapValue(root, "contexts");
  if (contexts == nullptr || !contexts->isSequence()) return "";
  for (size_t i = 0; i < contexts->size(); ++i) {
    Node* item = resolveAlias(contexts->item(i));
    if (item == nullptr || !item->isMapping()) continue;
    const Node* n = mapValue(item, "name");
    if (n == nullptr || n->value() != name) continue;
    const Node* ns = mapValue(mapValue(item, "context"), "namespace");
    return ns == nullptr ? "" : ns->value();
  }
  return "";
}

Fields contextFields(Node* root, std::string_view name, const kubeCluster& c) {
  Fields f{text("cluster", std::string(name)), text("user", std::string(name))};
  if (!c.Namespaces.empty()) {
    f.push_back(text("namespace", c.namespaceFor(contextNamespace(root, name))));
  }
  return f;
}

Fields userFields(const kubeCluster& c) {
  return {nested("exec", {
                             text("apiVersion", "client.authentication.k8s.io/v1"),
                             text("command", "vx"),
                             list("args", {"kube", "token", c.ID}),
                             text("interactiveMode", "Never"),
                             text("installHint", "Install the Orvanta CLI, then run vx login."),
                         })};
}

Fields clusterFields(const kubeRoute& r) {
  return {text("server", r.Server), r.CA.empty()
                                        ? none("certificate-authority-data")
                                        : text("certificate-authority-data", base64Encode(r.CA))};
}

// The section's items without the cluster's entries (pointers into it, so
// that no section is copied), and how many were taken out.
std::pair<std::vector<const json*>, size_t> withoutEntries(const json& section,
                                                           const std::vector<std::string>& names) {
  std::vector<const json*> rest;
  size_t taken = 0;
  if (!section.is_array()) return {rest, 0};
  rest.reserve(section.size());
  for (const auto& item : section) {
    if (item.is_object()) {
      auto n = item.find("name");
      if (n != item.end() && n->is_string() &&
          std::find(names.begin(), names.end(), n->get_ref<const std::string&>()) != names.end()) {
        ++taken;
        continue;
      }
    }
    rest.push_back(&item);
  }
  return {rest, taken};
}

bool sameItems(const std::vector<const json*>& a, const std::vector<const json*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const json* x, const json* y) { return *x == *y; });
}

// The file as kubectl reads it, from its tree before any edit: a plain
// mapping (an empty file is an empty one).
Result<json> decodeBefore(std::string_view text, const Document& doc) {
  Result<json> before = json(nullptr);
  if (auto chars = yaml::allowedCharacters(text); !chars) {
    before = fail(chars.error());
  } else {
    before = yaml::plainValue(doc);
  }
  if (!before) return fail(wrapf(before.error(), "it is not valid YAML: {}", before.error()));
  if (before->is_null()) *before = json::object();
  if (!before->is_object()) return failf("it is not a kubeconfig");
  return std::move(*before);
}

// Reads the merged text back and refuses any difference from `before`
// outside the cluster's entries, a missing or extra entry of the cluster, or
// a current context other than the cluster's main one.
Result<> verifyAgainst(const json& before, std::string_view merged, const kubeCluster& cluster) {
  json after;
  {
    auto doc = Document::parse(merged);
    if (!doc || !yaml::allowedCharacters(merged)) return fail(unsafeEdit());
    auto decoded = yaml::plainValue(*doc);
    if (!decoded) return fail(unsafeEdit());
    after = std::move(*decoded);
  }
  if (after.is_null()) after = json::object();
  if (!after.is_object()) return fail(unsafeEdit());

  auto current = after.find("current-context");
  if (current == after.end() || !current->is_string() || *current != cluster.entry()) {
    return fail(unsafeEdit());
  }
  static const std::set<std::string, std::less<>> kEdited = {"current-context", "clusters", "users",
                                                             "contexts"};
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (kEdited.contains(it.key())) continue;
    auto now = after.find(it.key());
    if (now == after.end() || *now != it.value()) return fail(unsafeEdit());
  }
  const std::vector<std::string> names = {cluster.entry(), cluster.entry() + ".direct"};
  const size_t routes = cluster.routes().size();
  for (const char* section : {"clusters", "users", "contexts"}) {
    static const json kAbsent;
    auto o = before.find(section);
    auto n = after.find(section);
    auto [oldRest, oldTaken] = withoutEntries(o == before.end() ? kAbsent : *o, names);
    auto [newRest, newTaken] = withoutEntries(n == after.end() ? kAbsent : *n, names);
    (void)oldTaken;
    if (newTaken != routes || !sameItems(oldRest, newRest)) return fail(unsafeEdit());
  }
  return {};
}

}  // namespace

Result<std::string> mergeKubeconfig(std::string_view old, const kubeCluster& cluster,
                                    std::string* mainNamespace) {
  std::string merged;
  json before;
  {
    // The old tree is gone before the merged text is read back, so that at
    // most one tree of the file is held at a time.
    auto doc = parseKubeconfig(old);
    if (!doc) return fail(doc.error());
    auto decoded = decodeBefore(old, *doc);
    if (!decoded) return fail(decoded.error());
    before = std::move(*decoded);
    Node* root = *doc->rootMapping();
    Editor ed(*doc);
    auto routes = cluster.routes();
    for (const auto& r : routes) {
      Fields ctxFields = contextFields(root, r.Name, cluster);
      if (auto ok = ed.upsertEntry(root, "clusters", "cluster", r.Name, clusterFields(r)); !ok) {
        return fail(ok.error());
      }
      if (auto ok = ed.upsertEntry(root, "users", "user", r.Name, userFields(cluster)); !ok) {
        return fail(ok.error());
      }
      if (auto ok = ed.upsertEntry(root, "contexts", "context", r.Name, std::move(ctxFields));
          !ok) {
        return fail(ok.error());
      }
    }
    if (routes.size() == 1) {
      for (std::string_view section : {"clusters", "users", "contexts"}) {
        if (auto ok = ed.removeEntry(root, section, cluster.entry() + ".direct"); !ok) {
          return fail(ok.error());
        }
      }
    }
    Fields top{text("current-context", cluster.entry())};
    if (mapValue(root, "apiVersion") == nullptr) top.push_back(text("apiVersion", "v1"));
    if (mapValue(root, "kind") == nullptr) top.push_back(text("kind", "Config"));
    if (auto ok = ed.setFields(root, std::move(top)); !ok) return fail(ok.error());
    if (mainNamespace != nullptr) *mainNamespace = contextNamespace(root, cluster.entry());
    auto text = doc->splice();
    if (!text) return fail(unsafeEdit());
    merged = std::move(*text);
  }
  if (auto ok = verifyAgainst(before, merged, cluster); !ok) return fail(ok.error());
  return merged;
}

Result<> verifyMerge(std::string_view old, std::string_view merged, const kubeCluster& cluster) {
  json before;
  {
    auto doc = parseKubeconfig(old);
    if (!doc) return fail(doc.error());
    auto decoded = decodeBefore(old, *doc);
    if (!decoded) return fail(decoded.error());
    before = std::move(*decoded);
  }
  return verifyAgainst(before, merged, cluster);
}

std::string kubeconfigNamespace(std::string_view text, std::string_view context) {
  auto doc = parseKubeconfig(text);
  if (!doc) return "";
  return contextNamespace(*doc->rootMapping(), context);
}

std::string kubeconfigServer(std::string_view text, std::string_view name) {
  auto doc = parseKubeconfig(text);
  if (!doc) return "";
  Node* clusters = mapValue(*doc->rootMapping(), "clusters");
  if (clusters == nullptr || !clusters->isSequence()) return "";
  const std::string entry = "vxks-" + std::string(name);
  for (size_t i = 0; i < clusters->size(); ++i) {
    Node* item = resolveAlias(clusters->item(i));
    if (item == nullptr || !item->isMapping() || !namedEntry(item, entry)) continue;
    // Only the first entry of that name counts, as it does for kubectl.
    Node* cluster = mapValue(item, "cluster");
    if (cluster == nullptr || !cluster->isMapping()) return "";
    const Node* server = mapValue(cluster, "server");
    if (server == nullptr || server->kind() != Kind::scalar) return "";
    return server->value();
  }
  return "";
}

std::string kubeconfigPath(const Env& env) {
  // The list separator of the platform's search paths: ";" where paths use "\".
  const char sep = platform::pathSeparator() == '\\' ? ';' : ':';
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  auto finish = [&] {
    if (!part.empty()) parts.push_back(part);
    part.clear();
  };
  for (char c : env.get("KUBECONFIG")) {
    if (c == '"') {
      quoted = !quoted;  // quotes only group; they are not part of the path
    } else if (c == sep && !quoted) {
      finish();
    } else {
      part += c;
    }
  }
  finish();
  if (!parts.empty()) {
    for (const auto& p : parts) {
      if (platform::fileExists(p)) return p;
    }
    return parts.back();
  }
  std::string home = platform::homeDir(env);
  if (home.empty()) return platform::joinPath({".kube", "config"});
  return platform::joinPath({home, ".kube", "config"});
}

Result<std::string> readKubeconfig(const std::string& path) {
  std::string text;
  auto r = platform::readFilePieces(path, [&](std::string_view piece) -> Result<> {
    text.append(piece.substr(0, kMaxKubeconfigBytes + 1 - text.size()));
    if (text.size() > kMaxKubeconfigBytes) return fail(tooLarge());
    return {};
  });
  if (!r && text.size() <= kMaxKubeconfigBytes) return fail(r.error());
  return text;
}

}  // namespace vx::kube
