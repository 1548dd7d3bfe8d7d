/*
 * Checks which translation jobs stay in the queue when captions are revised faster than they are
 * translated, and the order in which jobs are taken out. The fixture turns short strings into jobs
 * and turns the queue's contents back into such strings, so a case can be read as a list before
 * and a list after.
 */
#include "Parlune/captions/CaptionTranslationQueue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace parlune::captions {
namespace {

using Job = CaptionTranslationQueue::Job;

// Jobs are named "<caption><d|f>:<text>", e.g. "Ad:hello" is a draft for caption A.
class CaptionTranslationQueueTest : public ::testing::Test {
protected:
    // The same letter gives the same id until m_items is cleared, which is how two entries come to
    // mean one caption.
    QUuid item(char name)
    {
        auto [it, added] = m_items.try_emplace(name, QUuid());
        if (added)
            it->second = QUuid::createUuid();
        return it->second;
    }
    // For "Ad:hello" the caption is A, 'd' makes it a draft, and the text starts at index 3, after
    // the colon. A null session means the fixture's own.
    Job job(const std::string& entry, QUuid session = {})
    {
        Job j;
        j.sessionID = session.isNull() ? m_session : session;
        j.itemID = item(entry[0]);
        j.isFinal = entry[1] == 'f';
        j.text = QString::fromStdString(entry.substr(3));
        j.sourceLanguage = "de";
        j.targetLanguage = "en";
        return j;
    }
    std::vector<std::string> names(const CaptionTranslationQueue& queue)
    {
        std::vector<std::string> out;
        for (const Job& j : queue.jobs) {
            // A job whose id was not made by item() shows up as '?', so the comparison fails
            // visibly.
            char name = '?';
            for (const auto& [n, id] : m_items)
                if (id == j.itemID)
                    name = n;
            out.push_back(std::string(1, name) + (j.isFinal ? 'f' : 'd') + ":" + j.text.toStdString());
        }
        return out;
    }

    QUuid m_session = QUuid::createUuid();
    std::map<char, QUuid> m_items;
};

TEST_F(CaptionTranslationQueueTest, KeepsOneJobPerCaptionAndOnlyTheNewestDrafts)
{
    struct Case {
        const char* name;
        std::vector<std::string> enqueued;
        std::vector<std::string> expected;
    };
    // At most two drafts remain. In the last case B, D and F are drafts, so B, the oldest, goes
    // while the finals A, C and E stay.
    const Case cases[] = {
        {"old drafts fall away, finals are added", {"Ad:a", "Bd:b", "Cd:c", "Df:d"}, {"Bd:b", "Cd:c", "Df:d"}},
        {"a final replaces a draft in place", {"Ad:a", "Bd:b", "Af:a2"}, {"Af:a2", "Bd:b"}},
        {"a draft never replaces a final", {"Af:a", "Ad:a2"}, {"Af:a"}},
        {"a final replaces a final in place", {"Af:a", "Bf:b", "Af:a2"}, {"Af:a2", "Bf:b"}},
        {"a draft replaces a draft in place", {"Ad:a", "Bd:b", "Ad:a2"}, {"Ad:a2", "Bd:b"}},
        {"finals are never trimmed",
         {"Af:a", "Bd:b", "Cf:c", "Dd:d", "Ef:e", "Fd:f"},
         {"Af:a", "Cf:c", "Dd:d", "Ef:e", "Fd:f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_items.clear();
        CaptionTranslationQueue queue;
        for (const std::string& entry : c.enqueued)
            queue.enqueue(job(entry));
        EXPECT_EQ(names(queue), c.expected);
    }
}

TEST_F(CaptionTranslationQueueTest, SessionsKeepTheirOwnJobsAndTakingIsOldestFirst)
{
    CaptionTranslationQueue queue;
    const QUuid other = QUuid::createUuid();
    queue.enqueue(job("Af:first"));
    // This is caption A again, but in another session, so it does not replace the first job.
    queue.enqueue(job("Af:second", other));
    ASSERT_EQ(queue.jobs.size(), 2u);
    EXPECT_EQ(queue.jobs[1].sessionID, other);

    EXPECT_EQ(queue.takeFirst()->text, "first");
    EXPECT_EQ(queue.takeFirst()->text, "second");
    // An empty queue gives an empty optional.
    EXPECT_FALSE(queue.takeFirst().has_value());
}

} // namespace
} // namespace parlune::captions
