// The application manifest: the settings page the hub shows for this adapter. A Manifest
// is loaded, adjusted and sent by one request handler on the routing task, then dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/lifecycle.h"
#include "common/error.h"
#include "tesk/codec/thing.h"

namespace tarvel::model {

// Language code to text, e.g. {"en": "Connect"}.
using MultilingualLabel = std::map<std::string, std::string>;

struct AppConfigUI {
  std::string Type;               // "type": kind of input
  nlohmann::ordered_json Select;  // "select": the choices of a selection, any JSON
};

struct Value {
  nlohmann::ordered_json Default;  // "default", any JSON
};

// One configuration field.
struct AppConfig {
  std::string ID;                          // "id"
  std::optional<MultilingualLabel> Label;  // "label"
  std::string ValT;                        // "val_t"
  AppConfigUI UI;                          // "ui"
  Value Val;                               // "val"
  bool IsRequired = false;                 // "is_required"
  std::string ConfigPoint;                 // "config_point"
  bool Hidden = false;                     // "hidden"
};

// One block of the page.
struct AppUBLock {
  std::string ID;                                  // "id"
  std::optional<MultilingualLabel> Header;         // "header"
  std::optional<MultilingualLabel> Text;           // "text"
  std::optional<std::vector<std::string>> Configs;  // "configs": AppConfig ids
  std::optional<std::vector<std::string>> Buttons;  // "buttons": UIButton ids
  std::optional<MultilingualLabel> Footer;         // "footer"
  bool Hidden = false;                             // "hidden"
};

// The command a button sends.
struct UIButtonRequest {
  std::string Serv;   // "serv"
  std::string IntfT;  // "intf_t"
  std::string Val;    // "val"
};

struct UIButton {
  std::string ID;                          // "id"
  std::optional<MultilingualLabel> Label;  // "label"
  UIButtonRequest Req;                     // "req"
  bool Hidden = false;                     // "hidden"
};

// Taken from the file as it stands; the service does not use it.
struct AppAuth {
  std::string Type;                   // "type"
  std::string CodeGrantLoginPageUrl;  // "code_grant_login_page_url"
  std::string RedirectURL;            // "redirect_url"
  std::string ClientID;               // "client_id"
  std::string Secret;                 // "secret"
  std::string PartnerID;              // "partner_id"
  std::string AuthEndpoint;           // "auth_endpoint"
};

struct AppService {
  std::string Name;     // "name"
  std::string Alias;    // "alias"
  std::string Address;  // "address"
  std::optional<std::vector<tesk::tesktype::Interface>> Interfaces;  // "interfaces"
};

struct Manifest {
  std::optional<std::vector<AppConfig>> Configs;     // "configs"
  std::optional<std::vector<AppUBLock>> UIBlocks;    // "ui_blocks"
  std::optional<std::vector<UIButton>> UIButtons;    // "ui_buttons"
  AppAuth Auth;                                      // "auth"
  std::optional<std::vector<std::string>> InitFlow;  // "init_flow"
  std::optional<std::vector<AppService>> Services;   // "services"
  AppStates AppState;                                // "app_state"
  nlohmann::ordered_json ConfigState;                // "config_state", any JSON

  // Fills the record from a JSON file; members absent from the file keep their values.
  // Logs and returns the read or parse error.
  [[nodiscard]] tesk::Status LoadFromFile(const std::string& path);

  // The first element with exactly this id, or nullptr. Changes through the pointer change
  // the record; the pointer lives as long as the list is not resized.
  AppUBLock* GetUIBlock(std::string_view id);
  UIButton* GetButton(std::string_view id);
  AppConfig* GetAppConfig(std::string_view id);
};

// Writers put out every member; absent lists and maps as null.
void to_json(nlohmann::ordered_json& j, const AppConfigUI& v);
void to_json(nlohmann::ordered_json& j, const Value& v);
void to_json(nlohmann::ordered_json& j, const AppConfig& v);
void to_json(nlohmann::ordered_json& j, const AppUBLock& v);
void to_json(nlohmann::ordered_json& j, const UIButtonRequest& v);
void to_json(nlohmann::ordered_json& j, const UIButton& v);
void to_json(nlohmann::ordered_json& j, const AppAuth& v);
void to_json(nlohmann::ordered_json& j, const AppService& v);
void to_json(nlohmann::ordered_json& j, const Manifest& v);

// Readers match member names exactly, else ignoring case; unknown members are ignored and
// absent or null ones leave the field. A member of the wrong type throws.
void from_json(const nlohmann::ordered_json& j, AppConfigUI& v);
void from_json(const nlohmann::ordered_json& j, Value& v);
void from_json(const nlohmann::ordered_json& j, AppConfig& v);
void from_json(const nlohmann::ordered_json& j, AppUBLock& v);
void from_json(const nlohmann::ordered_json& j, UIButtonRequest& v);
void from_json(const nlohmann::ordered_json& j, UIButton& v);
void from_json(const nlohmann::ordered_json& j, AppAuth& v);
void from_json(const nlohmann::ordered_json& j, AppService& v);
void from_json(const nlohmann::ordered_json& j, Manifest& v);

}  // namespace tarvel::model
