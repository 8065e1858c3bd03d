#pragma once
// Headless hosts, each on a data directory of its own, against the fake account server of
// CloudPeer: signing in, the address book, and reading what the server holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_peer.hpp"
#include "support/headless_host.hpp"
#include "support/temp_dir.hpp"

namespace qv_test {

class CloudHosts : public CloudPeer {
 protected:
  std::unique_ptr<HeadlessHost> host_on(const std::string& name) {
    const std::filesystem::path data = dir / name;
    std::filesystem::create_directories(data);
    return std::make_unique<HeadlessHost>(data,
                                          std::vector<std::string>{"--extra-root", ca_->ca().cert_path().string()});
  }

  nlohmann::json login(HeadlessHost& host, const std::string& password = kCloudPassword,
                       const std::string& email = kCloudEmail) {
    return host.call("cloud_login",
                     {{"url", server->base_url()}, {"email", email}, {"password", password}, {"register", false}});
  }

  // A signed-in host on a fresh directory; its vault is made by the sign-in.
  std::unique_ptr<HeadlessHost> signed_in(const std::string& name) {
    auto host = host_on(name);
    const nlohmann::json answer = login(*host);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return host;
  }

  // Contact `letter`'s id: ids sort as their letters do.
  static std::string uuid(const std::string& letter) { return "00000000-0000-4000-8000-00000000000" + letter; }
  static nlohmann::json contact(const std::string& letter, const std::string& name) {
    return {{"id", uuid(letter)}, {"name", name}, {"email", letter + "@example.de"}};
  }
  static nlohmann::json book(HeadlessHost& host, const std::string& operation = "list",
                             const nlohmann::json& payload = nlohmann::json::object()) {
    const nlohmann::json answer =
        host.call("app_request", {{"operation", "addressbook"}, {"payload", {{"operation", operation}, {"payload", payload}}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", nlohmann::json());
  }
  static void save(HeadlessHost& host, const nlohmann::json& contact) { book(host, "save", {{"contact", contact}}); }
  // The names in the address book, in its order.
  static std::vector<std::string> names(HeadlessHost& host) {
    std::vector<std::string> out;
    for (const nlohmann::json& c : book(host)) out.push_back(c.value("name", ""));
    return out;
  }
  static nlohmann::json sync(HeadlessHost& host, const std::string& direction = "auto") {
    return host.call("cloud_sync", {{"direction", direction}});
  }

  std::string server_revision() { return server->control({{"op", "profile"}, {"email", kCloudEmail}})["revision"]; }
  nlohmann::json server_snapshot() { return server->control({{"op", "profile"}, {"email", kCloudEmail}})["snapshot"]; }
  std::string vault_bytes(const std::string& name) { return read_file(dir / name / "credentials.json"); }

  // Method and path of every recorded request.
  std::vector<std::string> exchanges() {
    std::vector<std::string> out;
    for (const nlohmann::json& r : server->requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

}  // namespace qv_test
