/*
 * Builds the contract JSON from the header's constants; the locales start as an explicit array and
 * keep the order of kUiLocales.
 */
#include "app/events/contract_info.hpp"

namespace ruded::app::events {

commands::JsonValue contract_info() {
  commands::JsonValue info = commands::JsonValue::object();
  info["version"] = kContractVersion;
  info["eventName"] = kStateEventName;
  info["uiLocales"] = commands::JsonValue::array();
  for (const std::string_view locale : kUiLocales) info["uiLocales"].push_back(locale);
  return info;
}

}  // namespace ruded::app::events
