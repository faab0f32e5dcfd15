#include "service/tracing_flush.h"

namespace brannow::service {

void FlushTracing(const TracingShutdown& shutdown, std::ostream& out, Duration limit) {
  if (!shutdown) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  if (Error err = shutdown(ctx)) {
    out << "TracerProvider shutdown: " << err.Message() << "\n" << std::flush;
  }
}

}  // namespace brannow::service
