// The strict read of a control-pipe request against a plain DOM parse of the same bytes by a
// general JSON library (nlohmann). DecodeStrict makes the duplicate-key check of UniqueKeys in the
// same pass as the decoding, so it is the whole strict path; the goal is to stay within twice the
// plain parse. Running UniqueKeys first as well costs a second reading pass
// (BM_UniqueKeysThenDecode). The last lines print the ratios of the medians. The wide-object runs
// show the duplicate-key check's time per byte staying flat as one object grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "base/frames.h"
#include "base/json/json.h"

namespace quilo::json {
namespace {

// The control pipe's frame cap, the size the payloads here are held to.
constexpr size_t kControlFrameCap = 4096;

struct Selection {
  std::string mode;
  std::string country_code;
};
const Table<Selection>& JsonFields(Tag<Selection>) {
  static const Table<Selection> table{
      Field("mode", &Selection::mode),
      Field("country_code", &Selection::country_code, kOmitEmpty),
  };
  return table;
}

// A control request with room for origins and notes that pad it to a full frame.
struct Request {
  std::string account_origin;
  int64_t version = 0;
  std::string command;
  std::string epoch;
  int64_t generation = 0;
  base::Secret device_token;
  std::optional<Selection> selection;
  bool map_origin = false;
  std::vector<std::string> origins;
  std::string note_a, note_b, note_c, note_d;
};
const Table<Request>& JsonFields(Tag<Request>) {
  static const Table<Request> table{
      Field("account_origin", &Request::account_origin, kOmitEmpty),
      Field("version", &Request::version),
      Field("command", &Request::command),
      Field("epoch", &Request::epoch, kOmitEmpty),
      Field("generation", &Request::generation, kOmitEmpty),
      Field("device_token", &Request::device_token, kOmitEmpty),
      Field("selection", &Request::selection, kNullable | kOmitEmpty),
      Field("map_origin", &Request::map_origin, kOmitEmpty),
      Field("origins", &Request::origins, kOmitEmpty),
      Field("note_a", &Request::note_a, kOmitEmpty),
      Field("note_b", &Request::note_b, kOmitEmpty),
      Field("note_c", &Request::note_c, kOmitEmpty),
      Field("note_d", &Request::note_d, kOmitEmpty),
  };
  return table;
}

const std::string& Payload() {
  static const std::string payload = [] {
    Request r;
    r.account_origin = "https://account.quilo.test";
    r.version = 1;
    r.command = "connect";
    r.epoch = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    r.generation = 1234567;
    r.device_token = base::Secret("dt_3q2+7w/kZ8pA0yB9c8D7e6F5g4H3i2J1k0L9m8N7o6P5");
    r.selection = Selection{"country", "NL"};
    r.map_origin = true;
    r.origins = {"https://a.quilo.test", "https://b.quilo.test", "https://c.quilo.test"};
    // Fill the notes until the request is just under one control frame.
    for (std::string* note : {&r.note_a, &r.note_b, &r.note_c, &r.note_d}) {
      while (note->size() < 700) *note += "caf\xC3\xA9 <quilo> node \\ ";
    }
    std::string text;
    for (;;) {
      base::Result<std::string> t = Encode(r);  // fails while a cut splits a character
      if (t && t->size() <= kControlFrameCap) {
        text = std::move(*t);
        break;
      }
      if (r.note_d.empty()) std::abort();  // the notes above outgrew the frame
      r.note_d.pop_back();
    }
    return text;
  }();
  return payload;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& payload = Payload();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(payload);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_PlainParse)->Repetitions(5)->ReportAggregatesOnly(true);

// One value, no duplicate keys at any depth (simple case folding), no unknown keys, exact types.
void BM_StrictRead(benchmark::State& state) {
  const std::string& payload = Payload();
  for (auto _ : state) {
    base::Result<Request> r = DecodeStrict<Request>(payload, kControlFrameCap);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_StrictRead)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UniqueKeysThenDecode(benchmark::State& state) {
  const std::string& payload = Payload();
  for (auto _ : state) {
    if (!UniqueKeys(payload)) state.SkipWithError("duplicate keys");
    base::Result<Request> r = DecodeStrict<Request>(payload, kControlFrameCap);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_UniqueKeysThenDecode)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UniqueKeys(benchmark::State& state) {
  const std::string& payload = Payload();
  for (auto _ : state) benchmark::DoNotOptimize(UniqueKeys(payload));
}
BENCHMARK(BM_UniqueKeys);

// One object of distinct keys filling the given number of bytes: the duplicate-key check should
// take the same time per byte at every size (it once compared each key with every earlier one:
// 1.7 s for 1 MiB).
std::string WideObject(size_t bytes) {
  std::string doc = "{";
  for (size_t i = 0; doc.size() + 32 < bytes; ++i) {
    if (i > 0) doc += ",";
    doc += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return doc + "}";
}

void BM_UniqueKeysWideObject(benchmark::State& state) {
  const std::string doc = WideObject(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!UniqueKeys(doc)) state.SkipWithError("duplicate keys");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_UniqueKeysWideObject)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

void BM_StrictParseWideObject(benchmark::State& state) {
  const std::string doc = WideObject(static_cast<size_t>(state.range(0)));
  const ParseOptions options{.max_bytes = doc.size(), .unique_keys = true};
  for (auto _ : state) {
    base::Result<Value> v = Parse(doc, options);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_StrictParseWideObject)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

void BM_Encode(benchmark::State& state) {
  const Request r = DecodeStrict<Request>(Payload(), kControlFrameCap).value();
  for (auto _ : state) {
    base::Result<std::string> text = Encode(r);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Encode);

// Console output as usual, plus the median time of each repeated benchmark kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
          run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace quilo::json

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("request payload: %zu bytes\n", quilo::json::Payload().size());
  quilo::json::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto plain = t.find("BM_PlainParse");
  if (plain != t.end() && plain->second > 0) {
    if (const auto strict = t.find("BM_StrictRead"); strict != t.end()) {
      std::printf("strict read / plain parse: %.2f (goal: at most 2.00)\n",
                  strict->second / plain->second);
    }
    if (const auto both = t.find("BM_UniqueKeysThenDecode"); both != t.end()) {
      std::printf("UniqueKeys + strict read / plain parse: %.2f\n", both->second / plain->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
