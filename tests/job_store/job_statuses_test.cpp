/*
 * Checks the status sets: SQL_IN_LIST spells each set as a parenthesised SQL IN list, with quoted
 * members in declaration order, and is_one_of keeps every final status out of the not-final and
 * held sets.
 */
#include "quen_mark/job_store/job_statuses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quen_mark {
namespace {

TEST(JobStatusesTest, SqlListsSpellEverySetInItsOrder) {
  EXPECT_EQ(std::string(SQL_IN_LIST<LIVE_STATUSES>), "('claimed', 'sending', 'waiting_image')");
  EXPECT_EQ(std::string(SQL_IN_LIST<HELD_STATUSES>), "('claimed', 'sending', 'waiting_image', 'needs_attention')");
  EXPECT_EQ(std::string(SQL_IN_LIST<QUEUE_COUNTED_STATUSES>), "('queued', 'claimed', 'sending', 'waiting_image')");
  EXPECT_EQ(std::string(SQL_IN_LIST<NOT_FINAL_STATUSES>),
            "('queued', 'claimed', 'sending', 'waiting_image', 'needs_attention')");
}

TEST(JobStatusesTest, FinalStatusesBelongToNoLiveSet) {
  for (const auto status : {job_status::SUCCEEDED, job_status::FAILED, job_status::CANCELLED}) {
    EXPECT_FALSE(is_one_of(NOT_FINAL_STATUSES, status)) << status;
    EXPECT_FALSE(is_one_of(HELD_STATUSES, status)) << status;
  }
  // needs_attention is held but not live, which is the only difference between the two lists.
  EXPECT_TRUE(is_one_of(HELD_STATUSES, job_status::NEEDS_ATTENTION));
  EXPECT_FALSE(is_one_of(LIVE_STATUSES, job_status::NEEDS_ATTENTION));
}

}  // namespace
}  // namespace quen_mark
