#include "service/broute_meter.hpp"

#include <array>
#include <cstdlib>
#include <sys/stat.h>

#include "classes/local_objects.hpp"
#include "classes/smart_meter.hpp"
#include "engine/esv.hpp"
#include "engine/frame.hpp"
#include "engine/frame_view.hpp"
#include "engine/frame_writer.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_access.hpp"
#include "engine/property_type.hpp"
#include "engine/status.hpp"
#include "engine/value_conversion.hpp"

namespace {

constexpr const char* STATE_DIRECTORY = "/var/lib/tavrisk";
constexpr const char* PAN_CACHE_FILE = "broute-pan";
constexpr uint64_t HALF_HOUR_MS = 1800000;

struct meter_read {
    uint8_t epc;
    bool every_poll; // else once per finding, or per half hour when it is a cumulative value
    bool cumulative;
};

// What the meter is read for: identification and scaling once, power and
// currents every poll, the cumulative values each half hour when the meter's
// own announcements of them stop.
// clang-format off
constexpr meter_read meter_reads[] = {
    // epc   every_poll  cumulative
    {  0x80, false,      false },  // operation status
    {  0x8A, false,      false },  // manufacturer
    {  0x8D, false,      false },  // serial number
    {  0xD3, false,      false },  // coefficient
    {  0xD7, false,      false },  // effective digits
    {  0xE1, false,      false },  // unit of the cumulative values
    {  0xE0, false,      true  },  // cumulative energy bought
    {  0xE3, false,      true  },  // cumulative energy sold
    {  0xE7, true,       false },  // instantaneous power
    {  0xE8, true,       false },  // instantaneous currents
    {  0xEA, false,      true  },  // cumulative bought at the last half hour
    {  0xEB, false,      true  },  // cumulative sold at the last half hour
};
// clang-format on

// The republished object and its storage: the shipped rows first.
meter_record_t republished_record{};
std::array<local_object_t, 3> republished_rows{};

// The meter's own properties (0xD0 on) heard from it so far: the others are refused, never answered as zero.
std::array<bool, 0x30> republished_heard{};
constexpr uint8_t METER_OWN_FIRST = 0xD0;

// Reads are answered from the record; nothing on the LAN writes the meter.
int32_t republished_meter_callback(uint32_t, uint8_t epc, uint8_t*, uint8_t*, uint8_t mode)
{
    if (mode != CB_MODE_READ) {
        return MID_ERR_REFUSED;
    }
    return epc < METER_OWN_FIRST || republished_heard[epc - METER_OWN_FIRST] ? MID_OK : MID_ERR_REFUSED;
}

bool is_directory(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

broute_config broute_config_of(const broute_settings& settings)
{
    broute_config config;
    config.id = settings.id;
    config.password = settings.password;
    config.dialect = settings.dialect == "single-hop" ? broute_dialect::single_hop
                     : settings.dialect == "dual"     ? broute_dialect::dual
                                                      : broute_dialect::detect;
    config.binary = settings.output == "binary";
    config.cache_path = settings.cache;
    if (config.cache_path.empty()) {
        // systemd's StateDirectory=, else the package's own.
        const char* state = std::getenv("STATE_DIRECTORY");
        // Appended in place: GCC 12 takes a temporary's + "literal" for a write past it.
        if (state != nullptr && state[0] == '/') {
            config.cache_path.append(state).append("/").append(PAN_CACHE_FILE);
        } else if (is_directory(STATE_DIRECTORY)) {
            config.cache_path.append(STATE_DIRECTORY).append("/").append(PAN_CACHE_FILE);
        }
    }
    return config;
}

poll_target broute_meter_target(const node_address& meter, uint64_t poll_ms)
{
    poll_target target;
    target.name = "broute-meter";
    target.address = meter;
    target.eoj = EOJ_SMART_METER;
    target.interval_ms = poll_ms;
    for (const meter_read& read : meter_reads) {
        target.properties.push_back(read.epc);
        target.intervals.emplace_back(read.epc, read.every_poll ? poll_ms : read.cumulative ? HALF_HOUR_MS : 0);
    }
    return target;
}

void add_republished_meter()
{
    std::span<local_object_t> shipped = shipped_local_objects();
    std::copy(shipped.begin(), shipped.end(), republished_rows.begin());
    republished_rows[shipped.size()] = {EOJ_SMART_METER, &republished_record, republished_meter_callback, 1, 0, {}};
    set_local_object_table(std::span<local_object_t>(republished_rows.data(), shipped.size() + 1));
}

void republish_meter_values(const model_object& meter)
{
    const anlz_entry_t* table = nullptr;
    if (MidGetAnlzTable(EOJ_SMART_METER, &table) != MID_OK) {
        return;
    }
    for (unsigned code = 0x80; code <= 0xFF; ++code) {
        const auto epc = static_cast<uint8_t>(code);
        const model_value* value = meter.value(epc);
        const anlz_entry_t* row = nullptr;
        if (value == nullptr || value->edt.empty() || MidFindPropertyDef(EOJ_SMART_METER, epc, 0, table, &row) != MID_OK ||
            (is_variable_length_type(row->type) ? value->edt.size() > row->size : value->edt.size() != row->size)) {
            continue; // a property the class does not store as the meter sent it
        }
        // Wire form to the record's host form, the way a write from the LAN would be stored.
        std::array<uint8_t, PROPERTY_VALUE_MAX> wire{};
        std::array<uint8_t, PROPERTY_VALUE_MAX> host{};
        std::copy(value->edt.begin(), value->edt.end(), wire.begin());
        const auto length = static_cast<int32_t>(value->edt.size());
        const int32_t converted = MidEndianConvert(row->type, conversion_count(row->type, row->count, length),
                                                   CONV_TO_HOST, wire.data(), host.data());
        if (converted <= 0) {
            continue;
        }
        // A value the class's checks refuse keeps the one before: the LAN never hears bytes the class forbids.
        if (MidSetPropertyLocal(EOJ_SMART_METER, epc, static_cast<uint8_t>(length), host.data(), 0) == MID_OK &&
            epc >= METER_OWN_FIRST) {
            republished_heard[epc - METER_OWN_FIRST] = true;
        }
    }
}

broute_meter::broute_meter(home_service& service, const broute_settings& settings)
    : service_(service), republish_(settings.republish), poll_ms_(uint64_t{settings.poll} * 1000)
{
    broute_events events;
    const std::string device = settings.device;
    events.log = [this, device](const char* event, const std::string& what) {
        service_.log(event, {{"device", device}, {"what", what}});
    };
    events.joined = [this] {
        const std::optional<skstack_address>& meter = link_->session().meter();
        if (meter && !node_address::broute(*meter).same_node(meter_)) {
            meter_ = node_address::broute(*meter);
            service_.set_link_targets({broute_meter_target(meter_, poll_ms_)});
        }
    };
    link_ = std::make_unique<broute_link>(settings.device, broute_config_of(settings), std::move(events));
    service_.set_link_sender([this](std::span<const uint8_t> frame, const node_address&) {
        return link_->send(frame.data(), static_cast<int32_t>(frame.size()), meter_) >= 0;
    });
    event_loop& loop = service_.loop();
    timer_ = loop.add_timer(LOOP_NEVER, 0, [this] { link_->run_due(now_msec()); });
    post_ = loop.add_post([this] { settle(); });
}

broute_meter::~broute_meter()
{
    event_loop& loop = service_.loop();
    for (loop_id id : {io_, timer_, post_}) {
        loop.remove(id);
    }
    service_.set_link_sender(nullptr);
}

void broute_meter::start()
{
    (void)link_->open();
    settle();
}

void broute_meter::settle()
{
    event_loop& loop = service_.loop();
    const int fd = link_->descriptor();
    if (fd != watched_fd_) {
        loop.remove(io_);
        io_ = 0;
        watched_fd_ = -1;
        if (fd >= 0) {
            interest_ = LOOP_READ | (link_->wants_write() ? LOOP_WRITE : 0u);
            io_ = loop.add_io(fd, interest_, [this](int, uint32_t events) {
                if ((events & LOOP_CLOSED) != 0) {
                    io_ = 0;
                    watched_fd_ = -1;
                    (void)link_->close();
                    return;
                }
                if ((events & LOOP_WRITE) != 0) {
                    link_->flush();
                }
                if ((events & (LOOP_READ | LOOP_ERROR)) != 0) {
                    on_readable();
                }
            });
            watched_fd_ = io_ != 0 ? fd : -1;
        }
    } else if (io_ != 0) {
        const uint32_t wanted = LOOP_READ | (link_->wants_write() ? LOOP_WRITE : 0u);
        if (wanted != interest_) {
            interest_ = wanted;
            (void)loop.set_interest(io_, wanted);
        }
    }
    (void)loop.set_timer(timer_, link_->next_due());
}

void broute_meter::on_readable()
{
    uint8_t buffer[FRAME_BUF_SIZE];
    node_address from;
    // One read, then every frame it completed.
    int32_t length = link_->receive(buffer, sizeof buffer, &from);
    while (length > 0) {
        take_frame(buffer, length, from);
        if (!link_->pending()) {
            break;
        }
        length = link_->receive(buffer, sizeof buffer, &from);
    }
}

void broute_meter::take_frame(const uint8_t* bytes, int32_t length, const node_address& from)
{
    const frame_view view = frame_view::received(bytes, length);
    if (!view.is_echonet() || !view.has_header()) {
        return; // not ECHONET Lite, or cut off: nothing to take
    }
    std::optional<uint8_t> esv = view.esv();
    if (esv && *esv == ESV_INFC && view.seoj() && view.deoj() && view.tid()) {
        // An INFC wants its INFC_Res: the same TID and EPCs, no data.
        uint8_t answer[FRAME_BUF_SIZE];
        frame_writer writer(answer);
        writer.write_header(*view.tid(), *view.deoj(), *view.seoj());
        for (const property_block& block : view.first_section()) {
            if (block.truncated() || !writer.append(block.epc, {})) {
                break;
            }
        }
        const size_t size = writer.finish(ESV_INFC_Res);
        (void)link_->send(answer, static_cast<int32_t>(size), from);
    }
    (void)service_.received_from_link(view, from);
}

void broute_meter::values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>&)
{
    if (republish_ && node.address.family == node_address::family_t::broute && object.eoj == EOJ_SMART_METER) {
        republish_meter_values(object);
    }
}

void broute_meter::stopping() { link_->terminate(); }
