#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace halvoren {

// Where the device API key lives. Reads block briefly (construction only); writes report back
// on the caller's thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored key, or none when there is no item or it cannot be read.
  virtual std::optional<QString> read() = 0;
  virtual void write(const QString& value, std::function<void(bool ok)> done) = 0;
};

// The platform store through QtKeychain (Keychain on macOS, Secret Service on Linux).
// It never falls back to a plain-text file.
std::unique_ptr<SecretStore> makeKeychainSecretStore();

// For tests: keeps the value in memory; can be told to refuse writes.
class MemorySecretStore : public SecretStore {
 public:
  explicit MemorySecretStore(std::optional<QString> initial = std::nullopt)
      : value_(std::move(initial)) {}
  std::optional<QString> read() override { return value_; }
  void write(const QString& value, std::function<void(bool)> done) override {
    if (!refuseWrites_) value_ = value;
    ++writes_;
    if (done) done(!refuseWrites_);
  }
  std::optional<QString> value() const { return value_; }
  int writes() const { return writes_; }
  void setRefuseWrites(bool refuse) { refuseWrites_ = refuse; }

 private:
  std::optional<QString> value_;
  bool refuseWrites_ = false;
  int writes_ = 0;
};

}  // namespace halvoren
