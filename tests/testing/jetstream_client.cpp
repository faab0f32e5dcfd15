/*
 * Connects to a nats-server, opens JetStream on the connection and sets up the two streams,
 * handing the first failure back as an Error; a connection whose JetStream can't be opened is
 * closed before returning.
 */
#include "testing/jetstream_client.h"

#include "core/context.h"

namespace brannow::testing {

Result<JetStreamClient> ConnectJetStream(const std::string& url) {
  auto conn = nats::Connection::Connect(url);
  if (!conn.ok()) return conn.error();
  auto js = nats::JetStream::New(*conn);
  if (!js.ok()) {
    (*conn)->Close();
    return js.error();
  }
  return JetStreamClient{*conn, *js};
}

Error AddCommandStreams(nats::JetStream& js, const std::string& storage) {
  for (const auto& [name, subject] :
       {std::pair{"COMMANDS", "wf.cmd.service.brannow.>"}, std::pair{"RESPONSES", "wf.resp.>"}}) {
    auto info = js.AddOrUpdateStream(Context::Background(), {name, {subject}, storage});
    // The first failure ends the loop; a stream set up before it stays.
    if (!info.ok()) return info.error();
  }
  return {};
}

}  // namespace brannow::testing
