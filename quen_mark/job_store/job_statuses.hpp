#pragma once
// The statuses a job row can hold, the sets of them that the store's rules speak of, and those sets
// as SQL `IN` lists, all made at compile time so a set and its SQL cannot drift apart.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace quen_mark {

namespace job_status {
inline constexpr std::string_view QUEUED = "queued";
inline constexpr std::string_view CLAIMED = "claimed";
inline constexpr std::string_view SENDING = "sending";
inline constexpr std::string_view WAITING_IMAGE = "waiting_image";
inline constexpr std::string_view NEEDS_ATTENTION = "needs_attention";
inline constexpr std::string_view SUCCEEDED = "succeeded";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view CANCELLED = "cancelled";
}  // namespace job_status

// A worker is at work on the job: its lease runs, and the job counts as running.
inline constexpr std::array LIVE_STATUSES{job_status::CLAIMED, job_status::SENDING, job_status::WAITING_IMAGE};
// The job still belongs to its worker, including while a person has to look at it.
inline constexpr std::array HELD_STATUSES{job_status::CLAIMED, job_status::SENDING, job_status::WAITING_IMAGE,
                                          job_status::NEEDS_ATTENTION};
// The jobs that take a place in the queue's limit: waiting or at work.
inline constexpr std::array QUEUE_COUNTED_STATUSES{job_status::QUEUED, job_status::CLAIMED, job_status::SENDING,
                                                   job_status::WAITING_IMAGE};
// The job may still change without a client's word: everything short of a final status.
inline constexpr std::array NOT_FINAL_STATUSES{job_status::QUEUED, job_status::CLAIMED, job_status::SENDING,
                                               job_status::WAITING_IMAGE, job_status::NEEDS_ATTENTION};

template <std::size_t N>
constexpr bool is_one_of(const std::array<std::string_view, N>& statuses, std::string_view status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

namespace job_status_detail {

template <std::size_t N>
constexpr std::size_t sql_list_length(const std::array<std::string_view, N>& statuses) {
  std::size_t length = 2 + 2 * (N - 1);  // the parentheses and the ", " between items
  for (const std::string_view status : statuses) length += status.size() + 2;
  return length;
}

// "('a', 'b')" and a closing NUL.
template <const auto& statuses>
constexpr auto make_sql_list() {
  std::array<char, sql_list_length(statuses) + 1> text{};
  std::size_t at = 0;
  text[at++] = '(';
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) {
      text[at++] = ',';
      text[at++] = ' ';
    }
    text[at++] = '\'';
    for (const char c : statuses[i]) text[at++] = c;
    text[at++] = '\'';
  }
  text[at++] = ')';
  return text;
}

template <const auto& statuses>
inline constexpr auto sql_list_storage = make_sql_list<statuses>();

}  // namespace job_status_detail

// The set as the operand of SQL's IN, "('claimed', 'sending', 'waiting_image')", as a C string so that
// it joins the statement's other parts.
template <const auto& statuses>
inline constexpr const char* SQL_IN_LIST = job_status_detail::sql_list_storage<statuses>.data();

}  // namespace quen_mark
