/*
 * Keeps the latest value of each topic and a short tail of events, and hands each stream what its
 * cursor has not had. Publishers raise version_ or events_ under m_ and wake the waiting streams;
 * next() compares those counters with the cursor. close() ends the waits for good, as closed_ is
 * never reset.
 */
#include "panel_hub.h"

#include <algorithm>

void PanelHub::publish(const std::string& topic, nlohmann::json value)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        Topic& t = topics_[topic];
        // A new topic holds null, so without the version test a first value of null would count as
        // unchanged.
        if (t.version != 0 && t.value == value)
            return;
        t.value = std::move(value);
        // One counter serves all topics: with levels at 7 and routes at 8, a cursor at 7 gets only
        // routes.
        t.version = ++version_;
    }
    cv_.notify_all();
}

void PanelHub::addEvent(nlohmann::json event)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        kept_.push_back(std::move(event));
        ++events_;
        if (kept_.size() > kEvents)
            kept_.pop_front();
    }
    cv_.notify_all();
}

bool PanelHub::hasNews(const Cursor& c) const { return version_ > c.version || events_ > c.event; }

bool PanelHub::next(Cursor& cursor, std::string& batch, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_);
    // Not before the cursor is due: what comes meanwhile joins this batch.
    if (cursor.due > Clock::now()) {
        // Only closing ends this wait early; news does not. If the time-out comes first, say after
        // 50 ms with 80 still to go, the call returns false and the cursor stays put.
        if (cv_.wait_until(lock, std::min(cursor.due, deadline), [&] { return closed_; }) || Clock::now() < cursor.due)
            return false;
    }
    if (!cv_.wait_until(lock, deadline, [&] { return closed_ || hasNews(cursor); }) || closed_)
        return false;
    nlohmann::json topics = nlohmann::json::object();
    for (const auto& t : topics_)
        if (t.second.version > cursor.version)
            topics[t.first] = t.second.value;
    nlohmann::json events = nlohmann::json::array();
    // Events are numbered from 1. With 250 added and 200 kept, the first kept is 51; a cursor at
    // 10 starts there and is told that 40 were dropped, 11 to 50.
    const uint64_t firstKept = events_ - kept_.size() + 1;
    const uint64_t from = std::max(cursor.event + 1, firstKept);
    for (uint64_t n = from; n <= events_; ++n)
        events.push_back(kept_[size_t(n - firstKept)]);
    const uint64_t dropped = from - (cursor.event + 1);
    cursor.version = version_;
    cursor.event = events_;
    // The batch holds copies, so turning it into text needs no lock and does not hold up
    // publishers.
    lock.unlock();
    cursor.due = Clock::now() + interval_;
    nlohmann::json out = {{"topics", std::move(topics)}, {"events", std::move(events)}, {"dropped", dropped}};
    batch = out.dump();
    return true;
}

void PanelHub::close()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool PanelHub::closed() const
{
    std::lock_guard<std::mutex> lock(m_);
    return closed_;
}

nlohmann::json PanelHub::latest(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(m_);
    auto t = topics_.find(topic);
    return t == topics_.end() ? nlohmann::json() : t->second.value;
}
