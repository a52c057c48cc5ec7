#include "native/records/ipc/results.hpp"

namespace ruded::records::ipc {

crypto::SecureString serialize_publisher_vault_export(const PublisherVaultExport& result) {
  // Room for the worst case (every character escaped to six), so the text holding the key
  // is allocated once and wiped after it has been copied into the wiping string.
  JsonWriter w;
  w.reserve(64 + 6 * (result.export_token.size() + result.recovery_key.size()));
  w.begin_object();
  write_json_member(w, "exportToken", result.export_token);
  write_json_member(w, "size", result.size);
  w.key("recoveryKey");
  w.string(result.recovery_key.view());
  w.end_object();
  std::string text = w.take();
  crypto::SecureString out(text);
  crypto::wipe_string(text);
  return out;
}

}  // namespace ruded::records::ipc
