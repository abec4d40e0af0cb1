// A frame as it reaches the outputs: viewed once where it was received, with
// where and when it came from, and the one seam every consumer of received
// frames plugs into (the text output, JSON, and whatever comes next).
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/frame_view.hpp"
#include "net/node_address.hpp"

// Where a frame came from: the sending node (node(): the port left out,
// empty when unknown) and the port it spoke from.
struct frame_source {
    node_address address;
    uint16_t port = 0;
    bool tcp = false;
};
// The source of a frame from sender, which carries its port.
frame_source frame_source_from(const node_address& sender, bool tcp);

// What an answer or notification carries, by its ESV: write results, read
// results, both (SetGet), or nothing this program reports.
enum class answer_kind { write, read, write_then_read, none };
answer_kind classify_answer(uint8_t esv);

// One received frame with a whole header, as every output sees it.
struct received_frame {
    frame_view view;
    frame_source source;
    std::chrono::system_clock::time_point at;
    answer_kind kind; // classify_answer of its ESV
};

// The properties the request being answered asked for.
struct asked_properties {
    uint8_t read_count = 0;
    const uint8_t* read_list = nullptr;
    uint8_t write_count = 0;
    const uint8_t* write_epc = nullptr;
};

// The output a run chose at start-up. Each method returns 0, or a nonzero
// code when the frame could not be presented.
class frame_output {
public:
    virtual ~frame_output() = default;
    // An answer to this program's own request.
    virtual int32_t answer(const received_frame& frame, const asked_properties& asked) = 0;
    // A node profile's answer to a search, taken into the remote object table.
    virtual void node_found(const received_frame& frame) = 0;
    // A response or notification from another node, received by the node.
    virtual int32_t notification(const received_frame& frame) = 0;
    // False when the node's own multicast, looped back to it, is not to be shown.
    virtual bool shows_own_frames() const { return true; }
    // True when a node found by a search is to be shown with every object it
    // has: the answer of a node with more objects than its self-node list
    // holds is then kept until the answers have stopped, and handed to
    // node_with_pages with the node's answer that carries its instance list
    // pages (0xD5), or with none when that did not come.
    virtual bool lists_every_instance() const { return false; }
    virtual void node_with_pages(const received_frame& answer, const received_frame* pages)
    {
        (void)pages;
        node_found(answer);
    }
};
