#pragma once
// The broadcast card: one markdown block, no header. Feishu edits a card in
// place only when the card declares "update_multi" both as sent and in every
// edit, so the broadcast card always carries it.

#include <string>

namespace broadcast {

// Compact JSON of the card:
// {"config":{"update_multi":true,"wide_screen_mode":true},
//  "elements":[{"tag":"div","text":{"content":markdown,"tag":"lark_md"}}]}
std::string buildBroadcastCardJson(const std::string& markdown);

} // namespace broadcast
