// The trust anchor: ECDSA P-256 public keys by 16-character key id (the first 16 hex characters
// of the SHA-256 of the key's DER SubjectPublicKeyInfo).
//
// A set is filled completely while it is built (parse, builtIn, asKeys) and only read afterwards;
// once shared, any number of threads may call verify, count and ids at once. add on a shared set
// is not supported.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle {

class UpdateKeys {
 public:
  UpdateKeys();
  ~UpdateKeys();
  UpdateKeys(UpdateKeys&&) noexcept;
  UpdateKeys& operator=(UpdateKeys&&) noexcept;

  size_t count() const;
  std::vector<std::string> ids() const;  // sorted ascending

  // The built-in keys JSON text, set at build time (QUORVELLE_TRUSTED_KEYS).
  static const std::string& builtInJSON();
  // parse(builtInJSON), or an empty set when that fails: a broken list fails closed.
  static std::shared_ptr<const UpdateKeys> builtIn();
  // Throws UpdateError "keys_unreadable". No partial set is ever returned.
  static std::shared_ptr<UpdateKeys> parse(std::string_view text);
  static std::string idOf(std::string_view spki);

  // Throws "keys_unreadable" when `id` is not the id of `spki` or `spki` is not a P-256 key.
  void add(const std::string& id, std::string_view spki);

  // Whether `signature` (base64 of raw r||s) is a valid signature of `data` by the key held under
  // `keyId`. Never throws.
  bool verify(std::string_view data, const std::optional<std::string>& keyId,
              const std::optional<std::string>& signature) const;

 private:
  struct Key;
  std::map<std::string, std::unique_ptr<Key>> keys_;
};

}  // namespace quorvelle
