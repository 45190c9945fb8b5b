// Fake Nomad and Consul servers for tests, shaped on their public HTTP APIs' list answers, with
// their index headers and blocking queries.
#pragma once

#include "console/tests/support/http_server.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune::testing {

using namespace std::chrono_literals;

// Answers in the shape of the public Nomad HTTP API, blocking queries included: a request whose
// index equals the current one is held for its wait before the same answer is sent.
struct FakeNomad {
  std::string token;  // the ACL token the fake expects; empty accepts any
  std::mutex mutex;
  std::map<std::string, std::string> bodies = {
      {"/v1/nodes",
       R"([{"Address":"192.0.2.10","CreateIndex":3,"Datacenter":"home","Drain":false,)"
       R"("ID":"fb2170a8-257d-3c64-b14d-bc06cc94e34c","ModifyIndex":14,"Name":"nomad-4",)"
       R"("NodeClass":"","SchedulingEligibility":"eligible","Status":"ready","Version":"1.6.1"}])"},
      {"/v1/jobs",
       R"([{"ID":"web","ParentID":"","Name":"web","Type":"service","Priority":50,)"
       R"("Status":"running","CreateIndex":52,"ModifyIndex":52,"JobModifyIndex":52}])"},
      {"/v1/allocations",
       R"([{"ID":"ed344e0a-7290-d117-41d3-a64f853ca3c2","EvalID":"a9c5effc",)"
       R"("Name":"web.web[0]","NodeID":"fb2170a8-257d-3c64-b14d-bc06cc94e34c","JobID":"web",)"
       R"("TaskGroup":"web","DesiredStatus":"run","ClientStatus":"running","CreateIndex":9,)"
       R"("ModifyIndex":13},"stray"])"},
  };
  std::map<std::string, unsigned> status;  // path -> forced status
  std::uint64_t index = 100;
  HttpServer server{[this](const SeenRequest& r) { return answer(r); }};

  std::optional<std::string> answer(const SeenRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard g(mutex);
    if (!token.empty() && r.header("X-Nomad-Token") != token) return response(403, "Permission denied");
    if (auto s = status.find(path); s != status.end()) return response(s->second, "nope");
    auto b = bodies.find(path);
    if (b == bodies.end()) return response(404, "");
    // A blocking query on an unchanged index waits out its wait (all waits here are "1s").
    if (r.target.find("index=" + std::to_string(index) + "&") != std::string::npos) {
      mutex.unlock();
      std::this_thread::sleep_for(1s);
      mutex.lock();
    }
    return response(200, b->second, {{"X-Nomad-Index", std::to_string(index)}});
  }
};

struct FakeConsul {
  std::string body = R"({"redis":[],"consul":[],"postgresql":["primary","secondary"]})";
  HttpServer server{[this](const SeenRequest&) {
    return response(200, body, {{"X-Consul-Index", "7"}});
  }};
};

}  // namespace kestrune::testing
