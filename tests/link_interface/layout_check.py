#!/usr/bin/env python3
"""Compares the class layout g++ dumped (-fdump-lang-class) for the link headers with the table
below: each class's direct bases, the virtual operations of its own vtable in slot order (and of
a base's part of it where named), and its size where code built elsewhere derives from it or
makes room for it. Slots None: a class without virtual operations.

A slot is a name; "~" is a destructor (two entries, as the C++ ABI makes them), "f=0" a pure
operation, "f@C" an operation whose final overrider is class C ("self" for the class itself).
A list that ends in "..." allows additions after it; any other must match whole.

Usage: layout_check.py <folder or file of the dump>"""

import glob
import os
import re
import subprocess
import sys

SP = "zel::serialport::"
IO = "zel::valdrimo3::serialio::"
ML = "zel::valdrimo3::mculink::"
TAG = ML + "tag::"

PORT = ["open", "open", "port", "isOpen", "close", "setSpeed", "speed", "setReadTimeout",
        "read", "write", "flush", "setDTR", "clearDTR", "setLogCb", "~"]
EXCEPTION = ["~", "what", "getMessage"]
TAG_SLOTS = ["~", "isRoot", "encode", "signature", "print"]
COM = ["~", "parserDelegateVerbosity", "parserDelegateLog", "hardwareVersionCb",
       "softwareVersionCb", "logCb", "parse_i", "producerDelegateVerbosity",
       "producerDelegateLog"]
CALLBACKS = ["distanceSensorReadingsCb", "allMotorSpeedsCb", "allMotorPositionsCb",
             "allMotorPidParametersCb", "odometryCb", "allMotorCurrentReadingsCb",
             "allAnalogInputsCb", "allDigitalInputsCb", "bumperCb", "powerButtonCb",
             "fpgaPowerCb", "pwrOkStateCb", "comExpressStatesCb", "allMotorReadingsCb",
             "ipAddressCb", "powerSourceReadingsCb", "motorAccelLimitsCb", "gyroZAngleCb",
             "canMsgCb", "nrstCb", "bootCb", "configResetCb", "chargerInfoCb",
             "chargerVersionCb", "chargerErrorCb", "batteryMinCb", "gyroDataCb", "gpainCb",
             "versionBitsCb", "gyroParamCb", "kalmenoChargerInfoCb", "motorDebugCb", "infoCb",
             "warningCb", "errorCb"]
QOBJECT = ["metaObject", "qt_metacast", "qt_metacall", "~", "event", "eventFilter",
           "timerEvent", "childEvent", "customEvent", "connectNotify", "disconnectNotify"]

# Request tags: keyed ones override signature(), the others keep the base's.
UNKEYED_REQUESTS = [
    "GetDistanceSensorReadings", "GetAllMotorSpeeds", "GetAllMotorPositions",
    "GetAllMotorPidParameters", "GetOdometry", "GetAllMotorCurrentReadings",
    "GetAllAnalogInputs", "GetAllDigitalInputs", "GetBumper", "GetPowerButton", "GetFpgaPower",
    "GetPwrOkState", "GetComExpressStates", "GetAllMotorReadings", "GetIpAddress", "PowerOff",
    "GetGyroZAngle", "GetCanMsg", "GetNrst", "GetBoot", "GetBatteryMin", "GetGyroData",
    "GetVersionBits", "GetGyroParam", "KalmenoChargerHotswapStart", "SetAllDigitalOutputs",
    "SetAllRelays", "SetOdometry", "SetOdometryRotation", "SetFpgaPower", "SetPwrOkState",
    "SetPwrBtn", "SetSysReset", "SetIpAddress", "SetEmergencyBumper", "ResetLpc", "CanMsg",
    "SetBoot", "SetBatteryMin", "GetGPAIN", "SetGyroParam"]
KEYED_REQUESTS = [
    "SetMotorSpeed", "SetMotorPosition", "SetMotorPidParameters", "SetPwm", "SetMotorOn",
    "SetMotorMode", "SetMotorAccelLimits", "GetMotorAccelLimits", "SetNrst", "ChargerGetVersion",
    "ChargerClearError", "SetMotorDebug"]
# Replies keep the base's encode() and signature() and override print().
REPLIES = [
    "DistanceSensorReadings", "AllMotorSpeeds", "AllMotorPositions", "AllMotorPidParameters",
    "Odometry", "AllMotorCurrentReadings", "AllAnalogInputs", "AllDigitalInputs", "Bumper",
    "PowerButton", "FpgaPower", "PwrOkState", "ComExpressStates", "AllMotorReadings",
    "IpAddress", "PowerSourceReadings", "MotorAccelLimits", "GyroZAngle", "Nrst", "Boot",
    "ConfigReset", "BatteryMin", "GPAIN", "VersionBits", "GyroParam", "Info", "Warning", "Error",
    "ChargerInfo", "ChargerEvent", "ChargerVersion", "ChargerError", "GyroData",
    "KalmenoChargerInfo", "MotorDebug"]

# class: (direct bases, slots, {base: slots of that base's part}, size or None)
TABLE = {
    SP + "SerialPort": ([], ["~"], {}, 16),
    SP + "SerialPortImpl": ([], [s if s in ("~", "setLogCb") else s + "=0" for s in PORT], {},
                            None),
    SP + "SerialPortImpl_Linux": ([SP + "SerialPortImpl"],
                                  PORT + ["configure", "getPortString", "convSpeed"], {}, 176),
    SP + "SerialPortException": (["std::exception"], EXCEPTION, {}, None),
    IO + "Tag": ([], TAG_SLOTS, {}, 16),
    IO + "ParserDelegate": ([], ["~", "parserDelegateVerbosity", "parserDelegateLog"], {}, 8),
    IO + "ProducerDelegate": ([], ["~", "producerDelegateVerbosity", "producerDelegateLog"], {},
                              8),
    IO + "Decoder": ([], ["~", "decode=0"], {}, 8),
    IO + "Parser": ([], None, {}, 24),
    IO + "Producer": ([], None, {}, 32),
    IO + "ParserException": (["std::exception"], EXCEPTION, {}, None),
    IO + "TagException": (["std::exception"], EXCEPTION, {}, None),
    IO + "Com": ([IO + "ParserDelegate", IO + "ProducerDelegate"],
                 [s if s != "parse_i" else "parse_i=0" for s in COM], {}, 64),
    IO + "GetHwVersion": ([IO + "Tag"], TAG_SLOTS, {}, None),
    IO + "HwVersion": ([IO + "Tag"], TAG_SLOTS, {}, None),
    IO + "GetSwVersion": ([IO + "Tag"], TAG_SLOTS, {}, None),
    IO + "SwVersion": ([IO + "Tag"], TAG_SLOTS, {}, None),
    ML + "Decoder": ([IO + "Decoder"], ["~", "decode@self"], {}, 8),
    ML + "McuLink": ([IO + "Com"], COM[:6] + ["parse_i@self"] + COM[7:] + CALLBACKS + ["..."], {},
                     64),
    # The mculink window's link object: QObject's and moc's operations; every other entry of
    # its own vtable overrides one of the link's callbacks, two of which it leaves as they are.
    "Com": (["QObject", ML + "McuLink"], QOBJECT + ["..."],
            {ML + "McuLink": COM[:6] + ["parse_i@" + ML + "McuLink"] + COM[7:] +
             [c + ("@" + ML + "McuLink" if c in ("configResetCb", "gyroDataCb") else "@self")
              for c in CALLBACKS]},
            None),
}
for name in UNKEYED_REQUESTS + KEYED_REQUESTS:
    keyed = name in KEYED_REQUESTS
    TABLE[TAG + name] = ([IO + "Tag"],
                         ["~", "isRoot@" + IO + "Tag", "encode@self",
                          "signature@" + ("self" if keyed else IO + "Tag"), "print@self"], {},
                         None)
for name in REPLIES:
    TABLE[TAG + name] = ([IO + "Tag"],
                         ["~", "isRoot@" + IO + "Tag", "encode@" + IO + "Tag",
                          "signature@" + IO + "Tag", "print@self"], {}, None)


def demangle(symbols):
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(symbols, out))


def parse(text):
    """{class: {"vtable": [entries], "bases": [...], "size": n}}"""
    classes = {}
    blocks = text.split("\n\n")
    for block in blocks:
        lines = block.strip("\n").splitlines()
        if not lines:
            continue
        m = re.match(r"^Vtable for (.+)$", lines[0])
        if m:
            entries = []
            for line in lines[2:]:
                parts = line.split(None, 1)
                if len(parts) == 2:
                    entries.append(parts[1].strip())
            classes.setdefault(m.group(1), {})["vtable"] = entries
            continue
        m = re.match(r"^Class (.+)$", lines[0])
        if m:
            info = classes.setdefault(m.group(1), {})
            size = re.search(r"size=(\d+)", lines[1])
            info["size"] = int(size.group(1)) if size else None
            bases = []
            for i in range(4, len(lines)):
                line = lines[i]
                if line.startswith(" "):
                    continue
                name = line.split(" (0x")[0]
                following = lines[i + 1] if i + 1 < len(lines) else ""
                depth = len(following) - len(following.lstrip(" "))
                if following.startswith(" ") and depth == 6:
                    bases.append(name)
            info["bases"] = bases
    return classes


def groups(entries):
    """The vtable's parts: (offset to top, [function entries])."""
    parts = []
    i = 0
    while i < len(entries):
        offset = re.match(r"^\(int \(\*\)\(\.\.\.\)\)(-?\d+)$", entries[i])
        if offset and i + 1 < len(entries) and "_ZTI" in entries[i + 1]:
            parts.append((int(offset.group(1)), []))
            i += 2
            continue
        if parts:
            parts[-1][1].append(entries[i])
        i += 1
    return parts


def slot(entry, names):
    """(owner, name) of a vtable entry; ("", "~") for a destructor, ("", "=0") for a pure one."""
    value = entry.replace("(int (*)(...))", "")
    if value == "0":
        return ("", "~")  # an abstract class's destructor
    if value == "__cxa_pure_virtual":
        return ("", "=0")
    thunk = re.search(r"(_ZT[hv][^ ]*)$", value)
    if thunk:
        value = names.get(thunk.group(1), value)
        value = re.sub(r"^.*thunk to ", "", value)
        value = value.split("(")[0]
    owner, _, name = value.rpartition("::")
    if name.startswith("~"):
        name = "~"
    return (owner, name)


def compare(cls, expected, entries, names):
    problems = []
    got = [slot(e, names) for e in entries]
    wanted = []
    for s in expected:
        if s == "...":
            continue
        if s == "~":
            wanted += ["~", "~"]
        else:
            wanted.append(s)
    open_end = expected and expected[-1] == "..."
    if len(got) < len(wanted) or (not open_end and len(got) != len(wanted)):
        problems.append("%s: %d slots, expected %s%d" %
                        (cls, len(got), "at least " if open_end else "", len(wanted)))
    for i, want in enumerate(wanted):
        if i >= len(got):
            break
        owner, name = got[i]
        want_name, _, want_owner = want.partition("@")
        pure = want_name.endswith("=0")
        want_name = want_name[:-2] if pure else want_name
        if name == "=0":
            ok = pure
        else:
            ok = name == want_name and not pure
        if ok and want_owner:
            ok = owner == (cls if want_owner == "self" else want_owner)
        if not ok:
            problems.append("%s: slot %d is %s::%s, expected %s" % (cls, i, owner, name, want))
    return problems


def main():
    path = sys.argv[1]
    files = glob.glob(os.path.join(path, "**", "*.class"), recursive=True) \
        if os.path.isdir(path) else [path]
    if len(files) != 1:
        print("expected one class dump in %s, found %d" % (path, len(files)))
        return 1
    with open(files[0]) as f:
        classes = parse(f.read())
    thunks = set()
    for info in classes.values():
        for e in info.get("vtable", []):
            m = re.search(r"(_ZT[hv][^ ]*)$", e)
            if m:
                thunks.add(m.group(1))
    names = demangle(sorted(thunks)) if thunks else {}

    problems = []
    for cls, (bases, slots, parts, size) in TABLE.items():
        info = classes.get(cls)
        if not info or "bases" not in info:
            problems.append("%s: not in the dump" % cls)
            continue
        if info["bases"] != bases:
            problems.append("%s: direct bases %s, expected %s" % (cls, info["bases"], bases))
        if size is not None and info["size"] != size:
            problems.append("%s: size %s, expected %d" % (cls, info["size"], size))
        vtable = groups(info.get("vtable", []))
        if slots is None:
            if vtable:
                problems.append("%s: a vtable, expected none" % cls)
            continue
        if not vtable:
            if slots:
                problems.append("%s: no vtable" % cls)
            continue
        problems += compare(cls, slots, vtable[0][1], names)
        for base, base_slots in parts.items():
            # A secondary base's part: the one whose offset is that base's place in the class.
            offsets = [o for o, _ in vtable[1:]]
            if not offsets:
                problems.append("%s: no part for %s" % (cls, base))
                continue
            problems += compare(cls, base_slots, vtable[1][1], names)
    for p in problems:
        print(p)
    print("%d classes checked, %d problems" % (len(TABLE), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
