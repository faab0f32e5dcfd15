/*
 * Encodes spans as an OTLP trace request in protobuf wire format without a protobuf library.
 * EncodeExportTraceServiceRequest first sorts pointers to the spans into resource and scope
 * groups, then walks the groups with nested Writer messages, and WriteSpan fills in the innermost
 * level. Writer appends to a string it borrows; a nested message gets a string of its own because
 * its length must stand in front of it. The field numbers are literals that have to agree with the
 * OTLP schema.
 */
#include "otlp/proto.h"

#include <cstring>

namespace brannow::otlp {

namespace {

// Wire types.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLen = 2;
constexpr int kFixed32 = 5;

// Holds a reference to the output, so the string must outlive the Writer. Nothing written is ever
// changed, which is why lengths must be known beforehand.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes seven bits per byte, lowest group first, with the high bit set on all but the last: 300
  // becomes 0xAC 0x02. Zero still takes one byte.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The shift binds tighter than the |. Field 16 with wire type 5 is 133, which takes two bytes:
  // 0x85 0x01.
  void Tag(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | wire); }
  void VarintField(int field, uint64_t v) {
    Tag(field, kVarint);
    Varint(v);
  }
  void Fixed64Field(int field, uint64_t v) {
    Tag(field, kFixed64);
    // Shifting writes the low byte first, as protobuf demands, whatever the byte order of the
    // machine.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void Fixed32Field(int field, uint32_t v) {
    Tag(field, kFixed32);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void BytesField(int field, std::string_view b) {
    Tag(field, kLen);
    Varint(b.size());
    out_.append(b);
  }
  // A nested message: written into a scratch buffer, then length-prefixed.
  template <class F>
  void Message(int field, F&& fill) {
    // The length is a varint of varying width, so it cannot be reserved and filled in later. A
    // message with no fields is still written, as a tag and length 0.
    std::string inner;
    Writer w(inner);
    fill(w);
    BytesField(field, inner);
  }

 private:
  std::string& out_;
};

std::string_view Bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// opentelemetry.proto.common.v1.AnyValue
void WriteAnyValue(Writer& w, const otel::AttributeValue& v) {
  // AnyValue is a oneof: the field's presence tells the type, so false, 0 and "" are written too
  // instead of being left out as defaults.
  if (auto* s = std::get_if<std::string>(&v)) {
    w.BytesField(1, *s);  // string_value
  } else if (auto* b = std::get_if<bool>(&v)) {
    w.VarintField(2, *b ? 1 : 0);  // bool_value
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    // int64 in protobuf is the two's complement as a varint, so a negative value takes ten bytes.
    w.VarintField(3, static_cast<uint64_t>(*i));  // int_value
  } else if (auto* d = std::get_if<double>(&v)) {
    uint64_t bits;
    std::memcpy(&bits, d, sizeof bits);
    w.Fixed64Field(4, bits);  // double_value
  }
}

// repeated opentelemetry.proto.common.v1.KeyValue
void WriteAttributes(Writer& w, int field, const otel::Attributes& attrs) {
  for (const auto& a : attrs) {
    // A repeated field is the same field number written once per element.
    w.Message(field, [&](Writer& kv) {
      kv.BytesField(1, a.key);
      kv.Message(2, [&](Writer& any) { WriteAnyValue(any, a.value); });
    });
  }
}

// opentelemetry.proto.trace.v1.Span
void WriteSpan(Writer& w, const otel::SpanData& s) {
  // The ids go out as raw bytes, 16 and 8 of them, not as hex text.
  w.BytesField(1, Bytes(s.context.trace_id.bytes.data(), 16));
  w.BytesField(2, Bytes(s.context.span_id.bytes.data(), 8));
  if (!s.context.trace_state.empty()) w.BytesField(3, s.context.trace_state.Header());
  // A missing parent id marks a root span.
  if (s.parent_span_id.IsValid()) w.BytesField(4, Bytes(s.parent_span_id.bytes.data(), 8));
  w.BytesField(5, s.name);
  w.VarintField(6, static_cast<uint64_t>(s.kind));
  w.Fixed64Field(7, s.start_unix_nano);
  w.Fixed64Field(8, s.end_unix_nano);
  WriteAttributes(w, 9, s.attributes);
  // Zero is the proto3 default, so a receiver reads the absent field as 0.
  if (s.dropped_attributes) w.VarintField(10, s.dropped_attributes);
  for (const auto& e : s.events) {
    w.Message(11, [&](Writer& ew) {
      ew.Fixed64Field(1, e.time_unix_nano);
      ew.BytesField(2, e.name);
      WriteAttributes(ew, 3, e.attributes);
    });
  }
  if (s.dropped_events) w.VarintField(12, s.dropped_events);
  if (s.status != otel::StatusCode::kUnset) {
    w.Message(15, [&](Writer& st) {
      if (!s.status_message.empty()) st.BytesField(2, s.status_message);
      st.VarintField(3, static_cast<uint64_t>(s.status));
    });
  }
  // flags: the W3C trace flags in bits 0-7; bit 8 says bit 9 is known, bit 9
  // that the parent is remote.
  uint32_t flags = s.context.flags | 0x100u;
  // A sampled span (0x01) with a remote parent gets 0x301; with a local parent or none it gets
  // 0x101.
  if (s.parent_span_id.IsValid() && s.parent_remote) flags |= 0x200u;
  w.Fixed32Field(16, flags);
}

}  // namespace

std::string EncodeExportTraceServiceRequest(const std::vector<otel::SpanData>& spans) {
  // resource -> scope -> spans, in order of first appearance.
  struct ScopeGroup {
    const otel::InstrumentationScope* scope;
    std::vector<const otel::SpanData*> spans;
  };
  struct ResourceGroup {
    const otel::Resource* resource;
    std::vector<ScopeGroup> scopes;
  };
  std::vector<ResourceGroup> groups;
  for (const auto& s : spans) {
    // Groups are keyed by address, not content: two equal resources held in separate objects form
    // two groups, and spans without a resource share the null group. The raw pointers are valid
    // because spans outlives this call.
    const otel::Resource* r = s.resource.get();
    const otel::InstrumentationScope* sc = s.scope.get();
    ResourceGroup* rg = nullptr;
    for (auto& g : groups) {
      if (g.resource == r) rg = &g;
    }
    // emplace_back can move the other groups, so the pointer is taken from its result and not kept
    // beyond this span.
    if (!rg) rg = &groups.emplace_back(ResourceGroup{r, {}});
    ScopeGroup* sg = nullptr;
    for (auto& g : rg->scopes) {
      if (g.scope == sc) sg = &g;
    }
    if (!sg) sg = &rg->scopes.emplace_back(ScopeGroup{sc, {}});
    sg->spans.push_back(&s);
  }

  std::string out;
  Writer w(out);
  for (const auto& rg : groups) {
    w.Message(1, [&](Writer& rs) {  // ResourceSpans resource_spans = 1
      // For the null group the resource message is left out, while its spans are still written.
      if (rg.resource) {
        rs.Message(1, [&](Writer& res) { WriteAttributes(res, 1, rg.resource->attributes); });
      }
      for (const auto& sg : rg.scopes) {
        rs.Message(2, [&](Writer& ss) {  // ScopeSpans scope_spans = 2
          if (sg.scope) {
            ss.Message(1, [&](Writer& is) {
              is.BytesField(1, sg.scope->name);
              if (!sg.scope->version.empty()) is.BytesField(2, sg.scope->version);
            });
          }
          for (const otel::SpanData* s : sg.spans)
            ss.Message(2, [&](Writer& sw) { WriteSpan(sw, *s); });
        });
      }
      if (rg.resource && !rg.resource->schema_url.empty()) {
        rs.BytesField(3, rg.resource->schema_url);
      }
    });
  }
  return out;
}

}  // namespace brannow::otlp
