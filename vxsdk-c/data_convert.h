// Conversions between the market-data messages and the fixed-layout records.
#pragma once

#include "message_queue.h"
#include "vxdata_def.h"

namespace data {
namespace api {
class Tick;
class Bar;
}  // namespace api
}  // namespace data

#include <MQTTAsync.h>

// Fill the whole record from the message; texts too long for their field are
// cut (symbol to 31, frequency to 7 bytes) and always NUL-terminated.
void copy_msg_to_tick(const data::api::Tick& msg, Tick& tick);
void copy_msg_to_bar(const data::api::Bar& msg, Bar& bar);

// Reverse conversions: the record's texts and numbers into the message.
// copy_tick_to_msg appends the record's first five quote levels.
void copy_tick_to_msg(const Tick& tick, data::api::Tick& msg);
void copy_bar_to_msg(const Bar& bar, data::api::Bar& msg);

// Parse the MQTT payload, convert it into a record and put the record into a
// fresh payload block of the event (length 416 or 104). false, and the event
// untouched, when the payload does not parse or no block is available.
bool convert_mqtt_message_to_tick(MQTTAsync_message* message, CLiveMessage& event);
bool convert_mqtt_message_to_bar(MQTTAsync_message* message, CLiveMessage& event);

// Copies at most n-1 bytes of src to dst, without a terminating NUL.
void strcpy_max(char* dst, int n, const char* src);
