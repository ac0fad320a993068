#pragma once
// The pumps that carry an event stream's events to its connection, one event at a
// time: each writes the stream's head, then every event as it comes, then the last
// chunk at the end of the stream. A failed write (the client went away, or stopped
// reading for the write time-out) closes the connection and stops the pump, and so
// does the connection closing for any other reason.
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "http/reply.hpp"

namespace hm::http {

class Connection;

// Pulls `source` on a worker, writes the event on the loop, then pulls again (or,
// for a producer that pulls ahead, pulls again at once, one pull ahead at most). A
// producer that fails ends its stream like one that is over (the failure is logged).
// The producer is released on a worker, never on the loop: releasing it may wait
// (it ends a generation).
void pump_events(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source);

// The same, called on the worker that made the reply, for a producer that pulls
// ahead: it is pulled on this worker at once while the loop writes the head, so that
// its first events follow the head in the same turn of the loop. A connection closed
// meanwhile releases it like one closed during the stream.
void pump_events_from_worker(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source);

// Polls `source` on the loop at its interval until its last event.
void pump_ticks(std::shared_ptr<Connection> connection, std::shared_ptr<TickSource> source);

// Releases `source` on one of `workers`.
void release_on_worker(boost::asio::thread_pool& workers, std::shared_ptr<EventSource> source);

}  // namespace hm::http
