#pragma once
// The pump that carries a polled stream's events to its connection (event streams
// drained from a channel are in event_channel.hpp): it writes the stream's head,
// then an event per tick, then the last chunk after the source's last event. A
// failed write (the client went away, or stopped reading for the write time-out)
// closes the connection and stops the pump, and so does the connection closing for
// any other reason.
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "http/reply.hpp"

namespace hm::http {

class Connection;

// Polls `source` on the loop at its interval until its last event.
void pump_ticks(std::shared_ptr<Connection> connection, std::shared_ptr<TickSource> source);

// Releases `channel` (and so its producer) on one of `workers`: releasing it may
// wait (it ends a generation), which the loop never does.
void release_on_worker(boost::asio::thread_pool& workers, std::shared_ptr<EventChannel> channel);

}  // namespace hm::http
