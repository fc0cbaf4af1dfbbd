#include "lib/account/device_identity.hpp"

#include "secure_store/random.hpp"
#include "secure_store/store.hpp"

namespace velk_lib {

std::string get_or_create_device_id() {
  if (auto stored = secure_store::get_str("device_id")) return *stored;
  std::string id = secure_store::uuid_v4();
  std::string result = id;
  // Re-checked under the store lock: another command may have made one.
  (void)secure_store::update_store([&](nlohmann::json& store) {
    auto it = store.find("device_id");
    if (it != store.end() && it->is_string()) {
      result = it->get<std::string>();
    } else {
      store["device_id"] = id;
    }
  });
  return result;
}

} // namespace velk_lib
