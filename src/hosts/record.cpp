// The host and session-ticket records: decoded from the service's JSON, and
// the host written back with its keys in their declared order.
#include "hosts/catalogue.h"

#include "base/json.h"

namespace vx::hosts {

// Takes all fifteen fields through one list: the braced list is built before the loop looks at it,
// so each read has run by then, and the error returned is the earliest failure in list order. A
// caller gets a complete record or an error, not a half-filled host.
Result<remoteHost> hostFromJSON(const json& v) {
  if (!v.is_object()) return failf("a host in the service's list is not a JSON object");
  remoteHost h;
  for (auto r :
       {readField(v, "id", h.ID), readField(v, "display_name", h.DisplayName),
        readField(v, "address", h.Address), readField(v, "port", h.Port),
        readField(v, "login_user", h.LoginUser), readField(v, "has_bmc", h.HasBMC),
        readField(v, "bmc_role", h.BMCRole), readField(v, "class", h.Class),
        readField(v, "login_domain", h.LoginDomain),
        readField(v, "credential_mode", h.CredentialMode),
        readField(v, "clipboard_enabled", h.Clipboard), readField(v, "sound_enabled", h.Sound),
        readField(v, "microphone_enabled", h.Microphone), readField(v, "camera_enabled", h.Camera),
        readField(v, "tags", h.Tags)}) {
    if (!r) return fail(r.error());
  }
  // A missing key and an explicit null both leave LastSeenAt unset; a string sets it, even an
  // empty one.
  if (auto it = v.find("last_seen_at"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return failf("field \"last_seen_at\" is not a string");
    h.LastSeenAt = it->get<std::string>();
  }
  return h;
}

// The assignments fix the key order of the output, so moving one moves its key.
ojson hostToJSON(const remoteHost& h) {
  ojson o = ojson::object();
  o["id"] = h.ID;
  o["display_name"] = h.DisplayName;
  o["address"] = h.Address;
  o["port"] = h.Port;
  o["login_user"] = h.LoginUser;
  // Created before the loop so that a host without tags still gets an empty array.
  o["tags"] = ojson::array();
  for (const auto& t : h.Tags) o["tags"].push_back(t);
  // Unset becomes null, which hostFromJSON reads back as unset.
  o["last_seen_at"] = h.LastSeenAt ? ojson(*h.LastSeenAt) : ojson();
  o["has_bmc"] = h.HasBMC;
  o["bmc_role"] = h.BMCRole;
  o["class"] = h.Class;
  o["login_domain"] = h.LoginDomain;
  o["credential_mode"] = h.CredentialMode;
  o["clipboard_enabled"] = h.Clipboard;
  o["sound_enabled"] = h.Sound;
  o["microphone_enabled"] = h.Microphone;
  o["camera_enabled"] = h.Camera;
  return o;
}

// Ticket keys are camelCase, unlike the snake_case of host records. The first failed read in list
// order is the error returned.
Result<hostSession> sessionFromJSON(const json& v) {
  if (!v.is_object()) return failf("the session ticket is not a JSON object");
  hostSession s;
  for (auto r : {readField(v, "sessionId", s.SessionID), readField(v, "expiresAt", s.ExpiresAt),
                 readField(v, "address", s.Address), readField(v, "loginUser", s.LoginUser),
                 readField(v, "wsUrl", s.WSURL)}) {
    if (!r) return fail(r.error());
  }
  return s;
}

}  // namespace vx::hosts
