// Micro-benchmarks of the paths every datagram or every request goes through:
// receive processing, the request builder, the text and JSON printers of an
// answer, the bridge's decoding of a changed object, and the value conversion
// of the largest composite types.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

#include "bridge/metrics_server.hpp"
#include "bridge/property_facts.hpp"
#include "classes/class_table.hpp"
#include "classes/local_objects.hpp"
#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/receive_processing.hpp"
#include "engine/request_builder.hpp"
#include "engine/status.hpp"
#include "engine/value_conversion.hpp"
#include "net/broute_session.hpp"
#include "net/skstack_line.hpp"
#include "service/live_model.hpp"
#include "text/json_result.hpp"
#include "text/read_result.hpp"

namespace {

// Used for the trial call and the timed calls alike, so both take the same path through
// MidRecvProcess.
constexpr uint8_t DAEMON_FLAGS = 0x07;
constexpr uint32_t EOJ_STORAGE_BATTERY = 0x027D01;
// Both a cap and an expectation: battery_get_rows stops adding at 40, and bridge_values_40 reports
// an error unless exactly 40 values come out. It must stay within 255, since the property count is
// one byte in the frame and in the request builder's argument.
constexpr int LARGE_GET_COUNT = 40;

// The shipped node profile and controller with their defaults, as tavrisk -D starts.
bool local_objects_ready()
{
    // The static initializer runs on the first call only, so the benchmarks share one object
    // table. A failure is remembered too: later calls return the same false without trying again.
    static const bool ready = [] {
        set_local_object_table(shipped_local_objects());
        return MidSetDefaultNodeProfile() == MID_OK && MidSetDefaultDeviceObject(0) == MID_OK;
    }();
    return ready;
}

// The first 40 readable properties of the storage battery, in table order.
std::vector<const anlz_entry_t*> battery_get_rows()
{
    std::vector<const anlz_entry_t*> rows;
    // The table ends at a row whose epc is 0.
    for (const anlz_entry_t* row = storage_battery_anlz_table; row->epc != 0; ++row) {
        if (row->disabled == 0 && (row->access & ACCESS_GET) != 0 &&
            rows.size() < static_cast<size_t>(LARGE_GET_COUNT)) {
            rows.push_back(row);
        }
    }
    return rows;
}

// A Get_Res of the storage battery answering those 40 properties, each value of its full size.
std::vector<uint8_t> battery_answer()
{
    // Header of the answer: 10 81, transaction id 0001, source 027D01 (the same object as
    // EOJ_STORAGE_BATTERY), destination 05FF01, service 72. The property count follows as the
    // twelfth byte.
    std::vector<uint8_t> bytes = {0x10, 0x81, 0x00, 0x01, 0x02, 0x7D, 0x01, 0x05, 0xFF, 0x01, 0x72};
    std::vector<const anlz_entry_t*> rows = battery_get_rows();
    bytes.push_back(static_cast<uint8_t>(rows.size()));
    for (const anlz_entry_t* row : rows) {
        bytes.push_back(row->epc);
        bytes.push_back(row->size);
        // Filler that differs from byte to byte: a 4-byte property becomes 10 11 12 13.
        for (uint8_t i = 0; i < row->size; ++i) {
            bytes.push_back(static_cast<uint8_t>(0x10 + i));
        }
    }
    return bytes;
}

void recv_process(benchmark::State& state, const std::vector<uint8_t>& request)
{
    if (!local_objects_ready()) {
        state.SkipWithError("local object defaults failed");
        return;
    }
    std::array<uint8_t, FRAME_BUF_SIZE> response{};
    int16_t size = response.size();
    // One untimed call first, so that a request which is refused or gets no answer is reported as
    // an error instead of being timed as a fast path.
    int32_t status =
        MidRecvProcess(request.data(), static_cast<int32_t>(request.size()), response.data(), &size, DAEMON_FLAGS);
    if (status != MID_OK || size <= 0) {
        state.SkipWithError("the request was not answered");
        return;
    }
    for (auto _ : state) {
        // size carries the buffer's capacity in and the answer's length out. Without the reset,
        // each call would be offered only the length of the previous answer.
        size = response.size();
        status = MidRecvProcess(request.data(), static_cast<int32_t>(request.size()), response.data(), &size,
                                DAEMON_FLAGS);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(response.data());
    }
}

// The frames tavrisk -D receives; the tags name the benchmarks.
using bytes = std::vector<uint8_t>;
// Reads as 05FF01 asking 0EF001 with service 62 (Get) for one property, 80, with a data length of
// 0.
BENCHMARK_CAPTURE(recv_process, get_80_node_profile,
                  bytes{0x10, 0x81, 0x00, 0x01, 0x05, 0xFF, 0x01, 0x0E, 0xF0, 0x01, 0x62, 0x01, 0x80, 0x00});
BENCHMARK_CAPTURE(recv_process, get_80_controller,
                  bytes{0x10, 0x81, 0x00, 0x01, 0x0E, 0xF0, 0x01, 0x05, 0xFF, 0x01, 0x62, 0x01, 0x80, 0x00});
// Seven properties of two bytes each (code, then length 0) after the 12-byte header: 26 bytes in
// all.
BENCHMARK_CAPTURE(recv_process, get_7_with_maps,
                  bytes{0x10, 0x81, 0x00, 0x01, 0x05, 0xFF, 0x01, 0x0E, 0xF0, 0x01, 0x62, 0x07, 0x80,
                        0x00, 0x82, 0x00, 0x83, 0x00, 0x8A, 0x00, 0x9D, 0x00, 0x9E, 0x00, 0x9F, 0x00});
// Service 61 (SetC) carries a value: property 80, length 1, data 30. Each iteration writes the
// same byte.
BENCHMARK_CAPTURE(recv_process, setc_80_controller,
                  bytes{0x10, 0x81, 0x00, 0x01, 0x0E, 0xF0, 0x01, 0x05, 0xFF, 0x01, 0x61, 0x01, 0x80, 0x01, 0x30});
BENCHMARK_CAPTURE(recv_process, inf_req_d5,
                  bytes{0x10, 0x81, 0x00, 0x01, 0x05, 0xFF, 0x01, 0x0E, 0xF0, 0x01, 0x63, 0x01, 0xD5, 0x00});

// The property list is gathered before the loop, so only building the frame is timed.
void create_request_get_40(benchmark::State& state)
{
    std::vector<uint8_t> epcs;
    for (const anlz_entry_t* row : battery_get_rows()) {
        epcs.push_back(row->epc);
    }
    std::array<uint8_t, FRAME_BUF_SIZE> out{};
    uint16_t size = 0;
    uint16_t tid = 1;
    for (auto _ : state) {
        // The transaction id changes with every request and wraps from 65535 to 0.
        int32_t status =
            MidCreateRequest(tid++, EOJ_NODE_PROFILE, EOJ_STORAGE_BATTERY, ESV_Get, static_cast<uint8_t>(epcs.size()),
                             epcs.data(), 0, nullptr, nullptr, nullptr, out.data(), &size);
        if (status != MID_OK) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("MidCreateRequest failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(create_request_get_40);

// Standard output goes to /dev/null, line-buffered as tavrisk has it, while
// the benchmark runs; the report is printed after it, to the real output.
class stdout_to_null {
public:
    stdout_to_null()
    {
        // Text already buffered must reach the real output before descriptor 1 is redirected.
        std::fflush(stdout);
        // A second descriptor for the real output, which the destructor puts back.
        saved_ = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            // Descriptor 1 now refers to /dev/null itself, so this one is no longer needed.
            close(null_fd);
        }
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    ~stdout_to_null()
    {
        // Flushed while descriptor 1 still points to /dev/null; otherwise leftover benchmark
        // output would land in the report.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    stdout_to_null(const stdout_to_null&) = delete;
    stdout_to_null& operator=(const stdout_to_null&) = delete;

private:
    int saved_ = -1;
};

void read_result_40(benchmark::State& state)
{
    const std::vector<uint8_t> answer = battery_answer();
    std::vector<uint8_t> epcs;
    for (const anlz_entry_t* row : battery_get_rows()) {
        epcs.push_back(row->epc);
    }
    int32_t status = MID_OK;
    {
        // Lives only in this block, so standard output is back before an error or the report is
        // written. status is declared outside to carry the result past it.
        stdout_to_null quiet;
        for (auto _ : state) {
            status = tavrisk_read_result(answer.data(), static_cast<int32_t>(epcs.size()), epcs.data(), 0,
                                         static_cast<int32_t>(answer.size()));
            if (status != MID_OK) {
                break;
            }
        }
    }
    if (status != MID_OK) {
        state.SkipWithError("tavrisk_read_result failed");
    }
}
BENCHMARK(read_result_40);

// The same answer as one JSON line (tavrisk --json), written the same way.
void json_result_40(benchmark::State& state)
{
    const std::vector<uint8_t> answer = battery_answer();
    const frame_source source = frame_source_from(*node_address::parse("192.0.2.7", 3610), false);
    int32_t status = 0;
    {
        stdout_to_null quiet;
        for (auto _ : state) {
            const received_frame frame{frame_view(answer), source, std::chrono::system_clock::now(),
                                       classify_answer(answer[FRAME_OFF_ESV])};
            status = print_json_frame(frame);
            if (status != 0) {
                break;
            }
        }
    }
    if (status != 0) {
        state.SkipWithError("print_json_frame failed");
    }
}
BENCHMARK(json_result_40);

// The largest composite layouts, in both directions.
// What the bridge does for each change of an object: the same 40 values, held
// in the live model, decoded into the payloads it publishes.
void bridge_values_40(benchmark::State& state)
{
    const std::vector<uint8_t> answer = battery_answer();
    live_model model;
    model_update update = model.take(frame_view(answer), *node_address::parse("10.0.0.1", 3610), value_origin::poll,
                                     std::chrono::system_clock::now());
    if (update.object == nullptr) {
        state.SkipWithError("the model took no object");
        return;
    }
    size_t published = 0;
    for (auto _ : state) {
        bridged_object_values values = object_values(*update.node, *update.object);
        published = values.values.size();
        benchmark::DoNotOptimize(values);
    }
    if (published != static_cast<size_t>(LARGE_GET_COUNT)) {
        state.SkipWithError("not every value was decoded");
    }
}
BENCHMARK(bridge_values_40);

// A model of 160 storage batteries (10 nodes of 16), each with the 40 values.
live_model& model_of_160()
{
    static live_model model = [] {
        live_model fresh;
        std::vector<uint8_t> answer = battery_answer();
        for (uint8_t node = 1; node <= 10; ++node) {
            for (uint8_t instance = 1; instance <= 16; ++instance) {
                answer[6] = instance;
                fresh.take(frame_view(answer), node_address::ipv4(static_cast<in_addr_t>(0x0000000A | node << 24), 3610),
                           value_origin::poll, std::chrono::system_clock::now());
            }
        }
        return fresh;
    }();
    return model;
}

// The first scrape of /metrics: every object of 160 rendered, nothing cached yet.
void metrics_first_scrape_160(benchmark::State& state)
{
    const live_model& model = model_of_160();
    if (model.object_count() != 160) {
        state.SkipWithError("the model does not hold 160 objects");
        return;
    }
    size_t length = 0;
    for (auto _ : state) {
        metrics_cache cache;
        std::string page = metrics_text(model, poller_counters{}, nullptr, &cache);
        length = page.size();
        benchmark::DoNotOptimize(page);
    }
    if (length == 0) {
        state.SkipWithError("an empty page");
    }
}
BENCHMARK(metrics_first_scrape_160)->Unit(benchmark::kMillisecond);

// One announcement of one changed value (0xE4, the remaining capacity in %) reaching the
// bridge: the model takes it, then the object's values are rendered as they are published.
void announcement_to_bridge(benchmark::State& state)
{
    std::vector<uint8_t> answer = battery_answer();
    live_model model;
    model_update update = model.take(frame_view(answer), node_address::ipv4(0x0100000A, 3610), value_origin::poll,
                                     std::chrono::system_clock::now());
    if (update.object == nullptr) {
        state.SkipWithError("the model took no object");
        return;
    }
    std::vector<uint8_t> announcement = {0x10, 0x81, 0x00, 0x00, 0x02, 0x7D, 0x01, 0x05, 0xFF, 0x01, 0x73, 0x01, 0xE4, 0x01, 0x00};
    uint8_t level = 0;
    size_t published = 0;
    for (auto _ : state) {
        announcement.back() = static_cast<uint8_t>(level++ % 100);
        model_update changed = model.take(frame_view(announcement), node_address::ipv4(0x0100000A, 3610), value_origin::announcement,
                                          std::chrono::system_clock::now());
        bridged_object_values values = object_values(*changed.node, *changed.object);
        published = values.values.size();
        benchmark::DoNotOptimize(values);
    }
    if (published == 0) {
        state.SkipWithError("nothing was published");
    }
}
BENCHMARK(announcement_to_bridge)->Unit(benchmark::kMicrosecond);

void endian_convert(benchmark::State& state)
{
    // The two numbers of each Args pair below, in that order: the value type, then the direction.
    const auto type = static_cast<uint32_t>(state.range(0));
    const auto direction = static_cast<int32_t>(state.range(1));
    std::array<uint8_t, PROPERTY_VALUE_MAX> source{};
    std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i);
    }
    // Here 0 means failure, unlike the status calls above. The trial keeps an unsupported type and
    // direction from being timed.
    if (MidEndianConvert(type, 1, direction, source.data(), destination.data()) == 0) {
        state.SkipWithError("MidEndianConvert failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(MidEndianConvert(type, 1, direction, source.data(), destination.data()));
        benchmark::DoNotOptimize(destination.data());
    }
}
BENCHMARK(endian_convert)
    ->ArgNames({"type", "dir"})
    ->Args({PROP_TYPE_HDR_U32X60, CONV_TO_HOST})
    ->Args({PROP_TYPE_HDR_U32X60, CONV_TO_WIRE})
    ->Args({PROP_TYPE_HDR_U16X120, CONV_TO_HOST})
    ->Args({PROP_TYPE_HDR_U16X120, CONV_TO_WIRE})
    ->Args({PROP_TYPE_DAY_U32X48, CONV_TO_HOST})
    ->Args({PROP_TYPE_DATE_U32X24_EX, CONV_TO_HOST});

// What the route-B link does with one reply of the meter in the loop: the
// module's bytes cut into lines, the ERXUDP read and its payload handed on.
void broute_reply(benchmark::State& state)
{
    const std::string reply = "EVENT 21 FE80:0000:0000:0000:021C:6400:ABCD:EF01 00\r\nOK\r\n"
                              "ERXUDP FE80:0000:0000:0000:021C:6400:ABCD:EF01 FE80:0000:0000:0000:021D:1290:1234:5678 "
                              "0E1A 0E1A 001C6400ABCDEF01 1 001E "
                              "1081000202880105FF017203E00400012D3AE7040000021CE80400320014\r\n";
    const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    broute_config config;
    config.id = "00112233445566778899AABBCCDDEEFF";
    config.password = "ABCDEFGH2345";
    size_t frames = 0;
    broute_events events;
    events.frame = [&frames](std::span<const uint8_t>, const skstack_address&) { ++frames; };
    broute_session session(config, events);
    session.opened(1);
    skstack_reader reader;
    for (auto _ : state) {
        reader.feed(input, [&](const skstack_line& line) { session.line(line, 2); });
    }
    if (frames != static_cast<size_t>(state.iterations())) {
        state.SkipWithError("a reply did not reach the session's frame");
    }
}
BENCHMARK(broute_reply);

} // namespace

BENCHMARK_MAIN();
