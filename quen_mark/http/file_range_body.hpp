#pragma once
// A Beast body that streams one byte range of an open file, a block at a time. Internal.

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace quen_mark::http {

struct FileRangeBody {
  struct value_type {
    boost::beast::file file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body), remain_(body.length) {}

    void init(boost::beast::error_code& ec) { body_.file.seek(body_.offset, ec); }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      const auto amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, block_.size()));
      if (amount == 0) {
        ec = {};
        return boost::none;
      }
      const std::size_t read = body_.file.read(block_.data(), amount, ec);
      if (ec) return boost::none;
      if (read == 0) {
        // The file shrank under us: the promised length can no longer be kept.
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      remain_ -= read;
      return {{const_buffers_type(block_.data(), read), remain_ > 0}};
    }

   private:
    value_type& body_;
    std::uint64_t remain_;
    std::array<char, 65536> block_;
  };
};

}  // namespace quen_mark::http
