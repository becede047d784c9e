#pragma once

#include <QString>

// The topic table of the bus, generated from topics.catalogue (library zel_rpc_catalogue).
// The server uses it to know which topics are state topics whose last value it keeps, and which
// values a newer one replaces while they wait for a subscriber.
namespace zel {
namespace rpc {

struct TopicInfo {
    const char* name;
    bool keepLast; // a state topic: the last value is handed to late subscribers
    bool hasInfo;  // the topic has an "<name>_info" companion
    bool latest;   // a stream of states: a newer value replaces one still waiting to go out
};

// The entry of a topic by its name (without "_info"); nullptr for an unknown name.
const TopicInfo* findTopic(const QString& name);
int topicCount();
const TopicInfo& topicAt(int i);

} // namespace rpc
} // namespace zel
