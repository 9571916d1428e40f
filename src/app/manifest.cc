/*
 * Turns the manifest record tree into ordered JSON and back, loads it from a file and finds its
 * elements by id. Reading goes down the tree by overload: a from_json checks for an object and
 * hands its members to ReadMember, which picks a ReadValue by field type, and for a nested record
 * that calls the next from_json. Errors travel up as exceptions and become a Status only in
 * LoadFromFile, so other callers of from_json must expect a throw.
 */
#include "src/app/manifest.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/json_fields.h"
#include "src/app/files.h"

namespace tarvel::model {
namespace {

using Json = nlohmann::ordered_json;

// Keeps an absent value apart from an empty one: an unset list becomes null, a set list without
// elements becomes [].
template <class T>
Json OptionalJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The record name ends up in the error LoadFromFile returns: "configs": [5] gives "config must be
// a JSON object, not number".
void RequireObject(const Json& j, std::string_view record) {
  if (!j.is_object()) {
    throw std::invalid_argument(std::string(record) + " must be a JSON object, not " +
                                j.type_name());
  }
}

// Readers of one member value; nlohmann's get<> throws type_error on a wrong type.
void ReadValue(const Json& j, std::string& field) { field = j.get<std::string>(); }
void ReadValue(const Json& j, bool& field) { field = j.get<bool>(); }
void ReadValue(const Json& j, Json& field) { field = j; }
void ReadValue(const Json& j, MultilingualLabel& field) { field = j.get<MultilingualLabel>(); }
void ReadValue(const Json& j, tesk::tesktype::Interface& field) {
  tesk::tesktype::from_json(nlohmann::json(j), field);
}
// Declared ahead of the definitions because an optional list needs the vector reader, which is
// defined further down. Argument-dependent lookup does not search the unnamed namespace, so
// without this the call would fall to the Record template.
template <class T>
void ReadValue(const Json& j, std::optional<T>& field);
template <class T>
void ReadValue(const Json& j, std::vector<T>& field);

// Catch-all for records; the non-template overloads and the more specialised optional and vector
// templates win where they fit. The record is filled in place, so members missing from a nested
// object such as "auth" keep their values.
template <class Record>
void ReadValue(const Json& j, Record& field) {
  from_json(j, field);
}
template <class T>
void ReadValue(const Json& j, std::optional<T>& field) {
  // Read into a fresh value and assigned only on success: a throw leaves the old field, and an
  // earlier list is replaced, not merged.
  T value{};
  ReadValue(j, value);
  field = std::move(value);
}
template <class T>
void ReadValue(const Json& j, std::vector<T>& field) {
  if (!j.is_array()) {
    throw std::invalid_argument(std::string("expected a list, not ") + j.type_name());
  }
  field.clear();
  for (const Json& element : j) {
    // Each element starts from defaults. Elements do not pass through ReadMember, so a null in a
    // list of strings is not skipped but throws.
    T value{};
    ReadValue(element, value);
    field.push_back(std::move(value));
  }
}

// No member found means no write, which is how defaults hold: a config of {"id": "a"} leaves
// IsRequired false.
template <class T>
void ReadMember(const Json& j, std::string_view key, T& field) {
  if (const Json* member = tesk::FindValue(j, key)) ReadValue(*member, field);
}

template <class T>
T* FindById(std::optional<std::vector<T>>& list, std::string_view id) {
  if (!list) return nullptr;
  for (T& element : *list) {
    if (element.ID == id) return &element;
  }
  return nullptr;
}

}  // namespace

void to_json(Json& j, const AppConfigUI& v) { j = Json{{"type", v.Type}, {"select", v.Select}}; }

// The inner braces are one name and value pair, which nlohmann makes an object: {"default": 5},
// not a list.
void to_json(Json& j, const Value& v) { j = Json{{"default", v.Default}}; }

// An ordered Json keeps insertion order, so the order of this list is the order in the output.
void to_json(Json& j, const AppConfig& v) {
  j = Json{{"id", v.ID},
           {"label", OptionalJson(v.Label)},
           {"val_t", v.ValT},
           {"ui", v.UI},
           {"val", v.Val},
           {"is_required", v.IsRequired},
           {"config_point", v.ConfigPoint},
           {"hidden", v.Hidden}};
}

void to_json(Json& j, const AppUBLock& v) {
  j = Json{{"id", v.ID},
           {"header", OptionalJson(v.Header)},
           {"text", OptionalJson(v.Text)},
           {"configs", OptionalJson(v.Configs)},
           {"buttons", OptionalJson(v.Buttons)},
           {"footer", OptionalJson(v.Footer)},
           {"hidden", v.Hidden}};
}

void to_json(Json& j, const UIButtonRequest& v) {
  j = Json{{"serv", v.Serv}, {"intf_t", v.IntfT}, {"val", v.Val}};
}

void to_json(Json& j, const UIButton& v) {
  j = Json{{"id", v.ID}, {"label", OptionalJson(v.Label)}, {"req", v.Req}, {"hidden", v.Hidden}};
}

void to_json(Json& j, const AppAuth& v) {
  j = Json{{"type", v.Type},
           {"code_grant_login_page_url", v.CodeGrantLoginPageUrl},
           {"redirect_url", v.RedirectURL},
           {"client_id", v.ClientID},
           {"secret", v.Secret},
           {"partner_id", v.PartnerID},
           {"auth_endpoint", v.AuthEndpoint}};
}

void to_json(Json& j, const AppService& v) {
  Json interfaces = nullptr;
  if (v.Interfaces) {
    // Set before the loop so that a present but empty list is written as [], while an absent one
    // stays null.
    interfaces = Json::array();
    for (const auto& intf : *v.Interfaces) {
      Json one;
      tesk::tesktype::to_json(one, intf);
      interfaces.push_back(std::move(one));
    }
  }
  j = Json{{"name", v.Name}, {"alias", v.Alias}, {"address", v.Address}, {"interfaces", interfaces}};
}

void to_json(Json& j, const Manifest& v) {
  j = Json{{"configs", OptionalJson(v.Configs)},
           {"ui_blocks", OptionalJson(v.UIBlocks)},
           {"ui_buttons", OptionalJson(v.UIButtons)},
           {"auth", v.Auth},
           {"init_flow", OptionalJson(v.InitFlow)},
           {"services", OptionalJson(v.Services)},
           {"app_state", v.AppState},
           {"config_state", v.ConfigState}};
}

void from_json(const Json& j, AppConfigUI& v) {
  RequireObject(j, "ui");
  ReadMember(j, "type", v.Type);
  ReadMember(j, "select", v.Select);
}

void from_json(const Json& j, Value& v) {
  RequireObject(j, "val");
  ReadMember(j, "default", v.Default);
}

void from_json(const Json& j, AppConfig& v) {
  RequireObject(j, "config");
  ReadMember(j, "id", v.ID);
  ReadMember(j, "label", v.Label);
  ReadMember(j, "val_t", v.ValT);
  ReadMember(j, "ui", v.UI);
  ReadMember(j, "val", v.Val);
  ReadMember(j, "is_required", v.IsRequired);
  ReadMember(j, "config_point", v.ConfigPoint);
  ReadMember(j, "hidden", v.Hidden);
}

void from_json(const Json& j, AppUBLock& v) {
  RequireObject(j, "ui block");
  ReadMember(j, "id", v.ID);
  ReadMember(j, "header", v.Header);
  ReadMember(j, "text", v.Text);
  ReadMember(j, "configs", v.Configs);
  ReadMember(j, "buttons", v.Buttons);
  ReadMember(j, "footer", v.Footer);
  ReadMember(j, "hidden", v.Hidden);
}

void from_json(const Json& j, UIButtonRequest& v) {
  RequireObject(j, "req");
  ReadMember(j, "serv", v.Serv);
  ReadMember(j, "intf_t", v.IntfT);
  ReadMember(j, "val", v.Val);
}

void from_json(const Json& j, UIButton& v) {
  RequireObject(j, "button");
  ReadMember(j, "id", v.ID);
  ReadMember(j, "label", v.Label);
  ReadMember(j, "req", v.Req);
  ReadMember(j, "hidden", v.Hidden);
}

void from_json(const Json& j, AppAuth& v) {
  RequireObject(j, "auth");
  ReadMember(j, "type", v.Type);
  ReadMember(j, "code_grant_login_page_url", v.CodeGrantLoginPageUrl);
  ReadMember(j, "redirect_url", v.RedirectURL);
  ReadMember(j, "client_id", v.ClientID);
  ReadMember(j, "secret", v.Secret);
  ReadMember(j, "partner_id", v.PartnerID);
  ReadMember(j, "auth_endpoint", v.AuthEndpoint);
}

void from_json(const Json& j, AppService& v) {
  RequireObject(j, "service");
  ReadMember(j, "name", v.Name);
  ReadMember(j, "alias", v.Alias);
  ReadMember(j, "address", v.Address);
  ReadMember(j, "interfaces", v.Interfaces);
}

void from_json(const Json& j, Manifest& v) {
  RequireObject(j, "manifest");
  ReadMember(j, "configs", v.Configs);
  ReadMember(j, "ui_blocks", v.UIBlocks);
  ReadMember(j, "ui_buttons", v.UIButtons);
  ReadMember(j, "auth", v.Auth);
  ReadMember(j, "init_flow", v.InitFlow);
  ReadMember(j, "services", v.Services);
  ReadMember(j, "app_state", v.AppState);
  ReadMember(j, "config_state", v.ConfigState);
}

tesk::Status Manifest::LoadFromFile(const std::string& path) {
  spdlog::debug("<manifest> Loading flow from file : {}", path);
  auto content = utils::ReadFile(path);
  if (!content) {
    spdlog::error("<manifest> Can't open manifest file.");
    return std::unexpected(content.error());
  }
  try {
    // Parsing finishes before the record is touched, so bad syntax changes nothing. A wrong type
    // is met later: with good "configs" and bad "ui_blocks", Configs already holds the new list
    // while the other members keep their old values.
    from_json(Json::parse(*content), *this);
  } catch (const std::exception& e) {
    spdlog::error("<FlMan> Can't unmarshal manifest file.");
    return tesk::Fail("can't parse manifest " + path + ": " + e.what());
  }
  return {};
}

AppUBLock* Manifest::GetUIBlock(std::string_view id) { return FindById(UIBlocks, id); }
UIButton* Manifest::GetButton(std::string_view id) { return FindById(UIButtons, id); }
AppConfig* Manifest::GetAppConfig(std::string_view id) { return FindById(Configs, id); }

}  // namespace tarvel::model
