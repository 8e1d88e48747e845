// A request body read into a std::string that grows with the bytes that arrive, never from the
// Content-Length the client announced, and takes its growth from the shared incoming budget (ByteBudget).
// A body that the budget cannot cover fails with http::error::body_limit and is marked `over_budget`: the
// server answers it 503 (busy) rather than 413, since a body within the limit may come again later.
// Otherwise Beast's string body; used by one connection's thread at a time.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

#include "platform/byte_budget.h"

namespace kivo::http {

struct BudgetedBody {
  struct value_type {
    std::string data;
    ByteBudget::Lease lease;   // data's capacity, until the body is handed on
    bool over_budget = false;  // refused because the budget was spent, not for its size
  };

  static std::uint64_t size(const value_type& body) { return body.data.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      expected_ = length ? *length : 0;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      std::string& s = body_.data;
      const std::size_t needed = s.size() + extra;
      if (needed > s.capacity()) {
        const std::size_t cap = grown_capacity(needed, s.capacity(), expected_);
        if (!body_.lease.grow_to(cap)) {
          body_.over_budget = true;
          ec = boost::beast::http::error::body_limit;
          return 0;
        }
        s.reserve(cap);
      }
      for (auto b : boost::beast::buffers_range_ref(buffers))
        s.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::uint64_t expected_ = 0;
  };
};

}  // namespace kivo::http
