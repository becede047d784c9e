// The public headers of the serial port and the IO-board link, and the mculink window's link
// object, compiled with -fdump-lang-class: layout_check.py compares the classes' layouts with
// its table. Nothing here runs.
#include "Com.h" // the mculink window's

#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortException.h"
#include "zel/serialport/SerialPortImpl.h"
#include "zel/serialport/SerialPortImpl_linux.h"
#include "zel/valdrimo3/mculink/ChargerTags.h"
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/mculink/McuLink.h"
#include "zel/valdrimo3/mculink/ReplyTags.h"
#include "zel/valdrimo3/mculink/RequestTags.h"
#include "zel/valdrimo3/mculink/TagException.h"
#include "zel/valdrimo3/serialio/Com.h"
#include "zel/valdrimo3/serialio/Decoder.h"
#include "zel/valdrimo3/serialio/ParserException.h"
#include "zel/valdrimo3/serialio/Tag.h"
#include "zel/valdrimo3/serialio/VersionTags.h"
