// The signed catalogue this server publishes under /v1/tuf/: every release of the sample
// catalogue as a target, signed with the development keys of dev-tuf-keys.json, and the
// commands that let tests and demonstrations misbehave on purpose.
#pragma once
#include <filesystem>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>

#include "manager/trust/repository.hpp"
#include "sample_catalogue.hpp"

namespace krl::devserver {

// The target path of a plug-in release and of a manager release.
std::string plugin_target_path(const std::string& id, const std::string& version, const std::string& platform);
std::string app_target_path(const std::string& version, const std::string& platform);

class SignedCatalogue {
public:
    // Builds version 1 of every role from the keys file (root: three keys, threshold 2) and
    // the catalogue; root 1 expires at a fixed date so that it is the same at every start
    // (it is devserver/dev-root.json), the other roles a day, a week and three months from
    // now. Throws std::runtime_error when the keys file is unreadable.
    SignedCatalogue(const std::filesystem::path& keys_file, const Catalogue& catalogue);

    // Root version 1 as published: the trusted root of a development build.
    std::string first_root() const;

    // Sets the handlers: GET /v1/tuf/<name>, GET /v1/tuf/targets/<dir>/<sha256>.<file> (the
    // consistent name of a target) and the development commands
    //   POST /dev/tuf/rotate-root      a new root with a fresh third root key
    //   POST /dev/tuf/expire?role=R    a new R (and what lists it) that expired yesterday
    //   POST /dev/tuf/republish        new targets, snapshot and timestamp, same content, fresh
    //                                  expiries, no replay: the server behaves again
    //   POST /dev/tuf/replay?what=old  serve the first timestamp again (a rollback)
    //   POST /dev/tuf/replay?what=mixed  a new snapshot and timestamp that name old targets
    // Each answers {} and prints what it did on `say`. Thread-safe.
    void add_routes(httplib::Server& server, std::function<void(const std::string&)> say);

private:
    mutable std::mutex mutex_;
    const Catalogue& catalogue_;
    trust::Repository repo_;
    std::map<std::string, std::string> files_;  // target path -> the catalogue's file path
    std::string replayed_timestamp_;  // when not empty, served as timestamp.json
};

}  // namespace krl::devserver
