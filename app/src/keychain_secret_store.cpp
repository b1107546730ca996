/*
 * Keeps the device API key in the platform keychain through QtKeychain, under one fixed service
 * and account name. A read waits in a local event loop until its job finishes. A write runs
 * asynchronously and reports success through a callback.
 */
#include <qt6keychain/keychain.h>

#include <QEventLoop>

#include "secret_store.hpp"

namespace halvoren {

namespace {

const QString kService = QStringLiteral("vur.azuvazazozi.did");
const QString kAccount = QStringLiteral("device_api_key");

class KeychainSecretStore : public SecretStore {
 public:
  std::optional<QString> read() override {
    QKeychain::ReadPasswordJob job(kService);
    // The job lives on the stack here, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(kAccount);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    // Runs a nested event loop until finished, so other queued events of the app can be handled
    // during the read.
    loop.exec();
    if (job.error() != QKeychain::NoError) {
      // A missing entry is the normal first-run case, so only other errors are logged; every error
      // reads as none.
      if (job.error() != QKeychain::EntryNotFound)
        qWarning("Keychain read failed: %s", qPrintable(job.errorString()));
      return std::nullopt;
    }
    return job.textData();
  }

  void write(const QString& value, std::function<void(bool)> done) override {
    auto* job = new QKeychain::WritePasswordJob(kService);
    // This heap job is left to delete itself after it finishes; the lambda touches it only during
    // finished.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(kAccount);
    job->setTextData(value);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      const bool ok = j->error() == QKeychain::NoError;
      if (!ok) qWarning("Keychain write failed: %s", qPrintable(j->errorString()));
      // done may be empty: setApiKey passes nullptr when it does not need the result.
      if (done) done(ok);
    });
    job->start();
  }
};

}  // namespace

std::unique_ptr<SecretStore> makeKeychainSecretStore() {
  return std::make_unique<KeychainSecretStore>();
}

}  // namespace halvoren
