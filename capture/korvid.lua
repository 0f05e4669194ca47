-- Wireshark dissector for KORVID captures decoded to pcapng (link type
-- USER0, 147): one packet per message between the driver and the board.
--
--   wireshark -X lua_script:korvid.lua board.pcapng
--   tshark -X lua_script:korvid.lua -r board.pcapng -Y "korvid.tag == 5"
--
-- Or copy the file into Wireshark's personal Lua plugins folder
-- (Help > About Wireshark > Folders).
--
-- Each packet: a 19-byte prefix written by the decoder (version, direction,
-- flags, handshake steps, port base, message number, accesses, attempts, the
-- request code sent under a reply's tag, the message's kind, the host thread
-- that began its exchange, numbered from 1), two bytes per
-- handshake step, then the frame as it crossed the data port: mnum, cs,
-- magic (F0 AD), len (big endian) and the data bytes. The kind is the
-- decoder's: the dissector names it and does not classify the frame again.
-- It reads packet version 3 only (docs/capture.md has the layout).

local PACKET_VERSION = 3
local PREFIX = 19

local korvid = Proto("korvid", "KORVID board link")

local dirs = { [0] = "driver to board", [1] = "board to driver" }
local commands = {
    [0x01] = "MSG_READ", [0x04] = "MSG_WRITTEN", [0x05] = "END", [0x50] = "BOOT_DRAIN",
    [0x55] = "BOOT_HELLO", [0x5A] = "DRAIN_DONE", [0xFE] = "RESET",
}
local statuses = {
    [0x01] = "ACCEPTED", [0x04] = "MSG_READY", [0x05] = "END", [0x50] = "BOOT_DRAIN",
    [0x55] = "BOOT_HELLO",
}

local f = korvid.fields
f.version = ProtoField.uint8("korvid.version", "Packet version")
f.dir = ProtoField.uint8("korvid.dir", "Direction", base.DEC, dirs)
f.complete = ProtoField.bool("korvid.complete", "Frame complete")
f.steps = ProtoField.uint8("korvid.steps", "Handshake steps")
f.port = ProtoField.uint16("korvid.port", "Port base", base.HEX)
f.number = ProtoField.uint32("korvid.number", "Message number in the capture")
f.accesses = ProtoField.uint32("korvid.accesses", "Port accesses")
f.attempts = ProtoField.uint8("korvid.attempts", "Send attempts")
f.request_code = ProtoField.uint8("korvid.request_code", "Request code under this tag", base.HEX)
f.thread = ProtoField.uint16("korvid.thread", "Host thread")
f.command = ProtoField.uint8("korvid.hs.command", "Command written", base.HEX, commands)
f.status = ProtoField.uint8("korvid.hs.status", "Status read", base.HEX, statuses)
f.mnum = ProtoField.uint8("korvid.mnum", "Message number (mnum)", base.HEX)
f.answer = ProtoField.bool("korvid.answer", "Answer (bit 7)")
f.tag = ProtoField.uint8("korvid.tag", "Tag")
f.cs = ProtoField.uint8("korvid.cs", "Checksum", base.HEX)
f.cs_ok = ProtoField.bool("korvid.cs_ok", "Checksum matches the data")
f.magic = ProtoField.uint16("korvid.magic", "Magic", base.HEX)
f.len = ProtoField.uint16("korvid.len", "Length")
f.kind = ProtoField.string("korvid.kind", "Kind")
f.code = ProtoField.uint8("korvid.code", "Code", base.HEX)
f.channel = ProtoField.uint8("korvid.channel", "Channel")
f.count = ProtoField.uint16("korvid.count", "Count")
f.param = ProtoField.uint16("korvid.param", "Parameter", base.HEX)
f.arg = ProtoField.uint16("korvid.arg", "Argument", base.HEX)
f.name = ProtoField.string("korvid.file.name", "File name")
f.block = ProtoField.uint8("korvid.file.block", "File block")
f.file_bytes = ProtoField.uint16("korvid.file.bytes", "File bytes in the block")
f.first = ProtoField.string("korvid.read.first", "First text")
f.second = ProtoField.string("korvid.read.second", "Second text")
f.payload = ProtoField.bytes("korvid.payload", "Payload")

local e_cs = ProtoExpert.new("korvid.cs.bad", "Checksum does not match the data",
    expert.group.CHECKSUM, expert.severity.WARN)
local e_short = ProtoExpert.new("korvid.short", "Frame cut short",
    expert.group.MALFORMED, expert.severity.WARN)
local e_status = ProtoExpert.new("korvid.status.error", "Send status other than ACCEPTED",
    expert.group.RESPONSE_CODE, expert.severity.WARN)
local e_version = ProtoExpert.new("korvid.version.unknown",
    "Packet version this dissector does not read", expert.group.UNDECODED, expert.severity.ERROR)
korvid.experts = { e_cs, e_short, e_status, e_version }

-- The decoder's kinds by their number in the packet (wire/message_kinds.h),
-- named as the trace names its exchanges.
local kinds = {
    [0] = "boot hello", [1] = "boot drain", [2] = "boot message", [3] = "query answer",
    [4] = "file block", [5] = "end of file", [6] = "request 30", [7] = "request 3D",
    [8] = "request 3F", [9] = "request 36", [10] = "read request", [11] = "write request",
    [12] = "read reply", [13] = "write reply", [14] = "other reply", [15] = "other frame out",
    [16] = "reset",
}
local requests = { [6] = true, [7] = true, [8] = true, [9] = true, [10] = true, [11] = true }
local replies = { [12] = true, [13] = true, [14] = true }

local function byte_at(d, i) if i < d:len() then return d(i, 1):uint() end return 0 end
local function be16(d, i) if i + 2 <= d:len() then return d(i, 2):uint() end return 0 end

local function cstring(d, from, max)
    local s = ""
    for i = from, math.min(d:len(), from + max) - 1 do
        local b = d(i, 1):uint()
        if b == 0 then break end
        s = s .. string.char(b)
    end
    return s
end

function korvid.dissector(tvb, pinfo, tree)
    if tvb:len() < 1 then return 0 end
    pinfo.cols.protocol = "KORVID"
    local root = tree:add(korvid, tvb(), "KORVID board link")
    local version = tvb(0, 1):uint()
    if version ~= PACKET_VERSION or tvb:len() < PREFIX then
        local item = root:add(f.version, tvb(0, 1))
        item:add_proto_expert_info(e_version, "Packet version " .. version ..
            "; this dissector reads version " .. PACKET_VERSION .. " (" .. PREFIX .. " bytes or more)")
        pinfo.cols.info = "packet version " .. version .. ", not read"
        return tvb:len()
    end
    local outgoing = tvb(1, 1):uint() == 0
    local steps = tvb(3, 1):uint()
    local request_code = tvb(15, 1):uint()
    local kind_number = tvb(16, 1):uint()
    local hs = root:add(korvid, tvb(0, math.min(tvb:len(), PREFIX + 2 * steps)), "Capture and handshake")
    hs:add(f.version, tvb(0, 1))
    hs:add(f.dir, tvb(1, 1))
    hs:add(f.complete, tvb(2, 1), tvb(2, 1):uint() == 0)
    hs:add(f.steps, tvb(3, 1))
    hs:add(f.port, tvb(4, 2))
    hs:add(f.number, tvb(6, 4))
    hs:add(f.accesses, tvb(10, 4))
    hs:add(f.attempts, tvb(14, 1))
    if request_code ~= 0 then hs:add(f.request_code, tvb(15, 1)) end
    hs:add(f.thread, tvb(17, 2))
    local send_status = nil
    local after_written = false
    for i = 0, steps - 1 do
        local at = PREFIX + 2 * i
        if at + 2 > tvb:len() then break end
        if tvb(at, 1):uint() == 0 then
            hs:add(f.command, tvb(at + 1, 1))
            after_written = tvb(at + 1, 1):uint() == 0x04
        else
            local item = hs:add(f.status, tvb(at + 1, 1))
            local v = tvb(at + 1, 1):uint()
            if outgoing and after_written and v ~= 0x04 and send_status == nil then
                send_status = v
                if v ~= 0x01 then item:add_proto_expert_info(e_status) end
            end
        end
    end

    local at = PREFIX + 2 * steps
    if tvb:len() < at + 6 then
        root:add_proto_expert_info(e_short)
        return tvb:len()
    end
    local frame = root:add(korvid, tvb(at), "Frame")
    local mnum = tvb(at, 1):uint()
    frame:add(f.mnum, tvb(at, 1))
    frame:add(f.answer, tvb(at, 1), mnum >= 0x80)
    frame:add(f.cs, tvb(at + 1, 1))
    frame:add_le(f.magic, tvb(at + 2, 2))
    frame:add(f.len, tvb(at + 4, 2))
    local d = tvb(at + 6):tvb()
    if tvb:len() == at + 6 then d = ByteArray.new():tvb("empty") end

    local sum = 0
    for i = 0, d:len() - 1 do sum = (sum + d(i, 1):uint()) % 256 end
    if sum == 0xFF then sum = 0 end
    local cs_item = frame:add(f.cs_ok, tvb(at + 1, 1), sum == tvb(at + 1, 1):uint())
    if sum ~= tvb(at + 1, 1):uint() then cs_item:add_proto_expert_info(e_cs) end
    if tvb(2, 1):uint() ~= 0 then frame:add_proto_expert_info(e_short) end

    local kind = kinds[kind_number] or ("kind " .. kind_number)
    frame:add(f.kind, tvb(16, 1), kind)
    local info = kind
    local n = d:len()
    if n > 0 then frame:add(f.code, d(0, 1)) end
    if requests[kind_number] or replies[kind_number] then
        local tag = mnum % 0x80
        frame:add(f.tag, tvb(at, 1), tag)
        if n > 1 then frame:add(f.channel, d(1, 1)) end
        info = info .. " ch " .. byte_at(d, 1) .. " tag " .. tag
    end
    if kind == "read request" or kind == "write request" then
        if n >= 6 then frame:add(f.count, d(4, 2)) end
        info = info .. " n=" .. be16(d, 4)
        if kind == "read request" and n >= 4 then frame:add(f.param, d(2, 2)) end
        if kind == "read request" and n > 12 then frame:add(f.first, d(12, math.min(16, n - 12)), cstring(d, 12, 16)) end
        if kind == "read request" and n > 28 then frame:add(f.second, d(28, math.min(16, n - 28)), cstring(d, 28, 16)) end
        if kind == "write request" and n > 12 then frame:add(f.payload, d(12)) end
    elseif kind == "read reply" then
        if n >= 4 then frame:add(f.count, d(2, 2), math.floor(be16(d, 2) / 2)) end
        info = info .. ": " .. (math.floor(be16(d, 2) / 2)) .. " bytes"
        if n > 4 then frame:add(f.payload, d(4)) end
    elseif kind == "request 3F" or kind == "request 36" then
        if n >= 4 then frame:add(f.arg, d(2, 2)) end
        if kind == "request 3F" and n >= 6 then frame:add(f.arg, d(4, 2)) end
    elseif kind == "file block" then
        frame:add(f.block, d(2, 1))
        frame:add(f.file_bytes, d(0, 1), n - 4)
        info = info .. " " .. byte_at(d, 2) .. ": " .. (n - 4) .. " bytes"
    elseif kind == "boot message" and (byte_at(d, 0) == 0x10 or byte_at(d, 0) == 0x11) and n > 1 then
        frame:add(f.name, d(1), cstring(d, 1, 255))
        info = "file request " .. (byte_at(d, 0) == 0x10 and "A" or "B") .. " " .. cstring(d, 1, 255)
    end
    if send_status ~= nil and send_status ~= 0x01 then info = info .. " [send status " .. send_status .. "]" end
    pinfo.cols.info = info
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, korvid)
