// Client-side set-up shared by the tests and benchmarks that talk to a
// nats-server with JetStream.
//
//   auto client = testing::ConnectJetStream(server.URL());
//   ASSERT_TRUE(client.ok()) << client.error().Message();
//   ASSERT_FALSE(testing::AddCommandStreams(*client->js));
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "nats/connection.h"
#include "nats/jetstream.h"

namespace brannow::testing {

// A connection and a JetStream context on it.
struct JetStreamClient {
  std::shared_ptr<nats::Connection> conn;
  std::shared_ptr<nats::JetStream> js;
};

// Connects to url with default options and opens JetStream on the connection.
Result<JetStreamClient> ConnectJetStream(const std::string& url);

// The streams the service works with: "COMMANDS" capturing
// "wf.cmd.service.brannow.>" and "RESPONSES" capturing "wf.resp.>", kept in
// `storage` ("memory" or "file").
Error AddCommandStreams(nats::JetStream& js, const std::string& storage = "memory");

}  // namespace brannow::testing
