// Build-time generator: reads the topic catalogue and writes the typed client class
// zel::valdrimo::rpc::Client (header and source) and the topic table for the server.
//
//   rpcgen <catalogue> <Client.h> <Client.cpp> <Catalogue.cpp>
//
// Files are only rewritten when their text changes, so an unchanged catalogue does not
// trigger a rebuild of everything that includes the header.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Arg {
    std::string type;
    std::string name;
};

struct Topic {
    std::string name;
    std::vector<Arg> args;
    bool sender = false;
    bool info = false;
    bool keep = false;
    bool latest = false;
    std::string publisher; // empty: no generated publisher
    std::string family;    // the catalogue's name with "{}" for the number; the name without one
    int channel = -1;      // the number in the name; -1 without one
    std::string familyPublisher;
    int line = 0;
};

struct Family {
    std::string name;
    std::vector<Arg> args;
    std::vector<std::pair<int, std::string>> members; // channel, topic
};

[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
    std::cerr << file << ":" << line << ": " << what << std::endl;
    std::exit(1);
}

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::vector<std::string> splitWords(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Splits at commas that are not inside template brackets.
std::vector<std::string> splitArgs(const std::string& s) {
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : s) {
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty() || !out.empty())
        out.push_back(trim(cur));
    return out;
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

bool isScalar(const std::string& type) {
    static const std::set<std::string> scalars = {"bool",  "int",    "unsigned int",
                                                  "float", "double", "unsigned short",
                                                  "short", "qint64", "quint64"};
    return scalars.count(type) != 0;
}

std::string paramDecl(const Arg& a) {
    if (isScalar(a.type))
        return a.type + " " + a.name;
    return "const " + a.type + "& " + a.name;
}

std::string paramList(const std::vector<Arg>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ", ";
        out += paramDecl(args[i]);
    }
    return out;
}

std::string nameList(const std::vector<Arg>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ", ";
        out += args[i].name;
    }
    return out;
}

// Statements that write `values` (expressions, one per argument) into QByteArray `payload`.
std::string encode(const std::vector<std::string>& values, const std::string& indent) {
    if (values.empty())
        return "";
    std::string out = indent + "{\n" + indent + "    ValueWriter out(payload);\n";
    for (const std::string& v : values)
        out += indent + "    out.write(" + v + ");\n";
    return out + indent + "}\n";
}

std::string quotedList(const std::vector<Arg>& args, bool types) {
    std::string out = "{";
    for (size_t i = 0; i < args.size(); ++i)
        out += (i ? ", " : "") + std::string("QStringLiteral(\"") +
               (types ? args[i].type : args[i].name) + "\")";
    return out + "}";
}

std::string cString(const std::string& s) {
    return "\"" + s + "\"";
}

struct Catalogue {
    std::vector<Topic> topics;
    std::vector<Family> families;
    std::map<int, std::string> jsonNames;
};

Catalogue parse(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        fail(path, 0, "cannot open the catalogue");
    Catalogue cat;
    std::set<std::string> names;
    std::set<std::string> members; // every C++ member name made so far
    auto claim = [&](const std::string& member, int line) {
        if (!members.insert(member).second)
            fail(path, line, "member " + member + " would be declared twice");
    };
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.compare(0, 5, "json ") == 0) {
            auto w = splitWords(line);
            if (w.size() != 3)
                fail(path, lineNo, "expected: json <number> <name>");
            int n = std::atoi(w[1].c_str());
            if (n < 0 || n > 63 || std::to_string(n) != w[1])
                fail(path, lineNo, "json topic number must be 0..63");
            cat.jsonNames[n] = w[2];
            continue;
        }
        std::vector<std::string> cols;
        {
            std::string cur;
            for (char c : line) {
                if (c == '|') {
                    cols.push_back(trim(cur));
                    cur.clear();
                } else {
                    cur += c;
                }
            }
            cols.push_back(trim(cur));
        }
        if (cols.size() < 2 || cols.size() > 3)
            fail(path, lineNo, "expected: name | arguments | flags");
        std::string pattern = cols[0];
        std::vector<Arg> args;
        std::set<std::string> argNames;
        for (const std::string& a : splitArgs(cols[1])) {
            size_t sp = a.find_last_of(" \t&");
            if (sp == std::string::npos)
                fail(path, lineNo, "argument needs a type and a name: " + a);
            Arg arg{trim(a.substr(0, sp)), trim(a.substr(sp + 1))};
            if (!isIdentifier(arg.name) || arg.type.empty())
                fail(path, lineNo, "bad argument: " + a);
            if (arg.name == "sender" || !argNames.insert(arg.name).second)
                fail(path, lineNo, "argument name used twice or reserved: " + arg.name);
            args.push_back(arg);
        }
        bool sender = false, info = false, keep = false, latest = false;
        std::string pub = "<default>";
        std::string family;
        if (cols.size() == 3) {
            for (const std::string& f : splitWords(cols[2])) {
                if (f == "sender")
                    sender = true;
                else if (f == "info")
                    info = true;
                else if (f == "keep")
                    keep = true;
                else if (f == "latest")
                    latest = true;
                else if (f.compare(0, 4, "pub=") == 0)
                    pub = f.substr(4);
                else if (f.compare(0, 7, "family=") == 0)
                    family = f.substr(7);
                else
                    fail(path, lineNo, "unknown flag " + f);
            }
        }
        // Expand "{a-b}".
        std::vector<std::pair<int, std::string>> expanded;
        std::string familyPattern = pattern;
        size_t lb = pattern.find('{');
        if (lb != std::string::npos) {
            size_t rb = pattern.find('}', lb);
            size_t dash = pattern.find('-', lb);
            if (rb == std::string::npos || dash == std::string::npos || dash > rb)
                fail(path, lineNo, "range must look like {0-3}");
            int from = std::atoi(pattern.substr(lb + 1, dash - lb - 1).c_str());
            int to = std::atoi(pattern.substr(dash + 1, rb - dash - 1).c_str());
            if (from < 0 || to < from || to > 99)
                fail(path, lineNo, "bad range");
            familyPattern = pattern.substr(0, lb) + "{}" + pattern.substr(rb + 1);
            for (int n = from; n <= to; ++n)
                expanded.emplace_back(n, pattern.substr(0, lb) + std::to_string(n) +
                                             pattern.substr(rb + 1));
        } else {
            if (!family.empty())
                fail(path, lineNo, "family= needs a {a-b} range in the name");
            expanded.emplace_back(-1, pattern);
        }
        Family fam;
        fam.name = family;
        fam.args = args;
        for (const auto& [n, name] : expanded) {
            if (!isIdentifier(name))
                fail(path, lineNo, "bad topic name " + name);
            if (!names.insert(name).second || names.count(name + "_info") ||
                (name.size() > 5 && name.compare(name.size() - 5, 5, "_info") == 0 &&
                 names.count(name.substr(0, name.size() - 5))))
                fail(path, lineNo,
                     "topic declared twice or clashing with an _info companion: " + name);
            Topic t;
            t.name = name;
            t.args = args;
            t.sender = sender;
            t.info = info;
            t.keep = keep;
            t.latest = latest;
            t.family = familyPattern;
            t.channel = n;
            t.familyPublisher = family;
            t.line = lineNo;
            if (pub == "<default>")
                t.publisher = "set_" + name;
            else if (pub == "-")
                t.publisher.clear();
            else if (isIdentifier(pub))
                t.publisher = pub;
            else
                fail(path, lineNo, "bad publisher name " + pub);
            if (!t.publisher.empty())
                claim(t.publisher, lineNo);
            claim(name + "_changed", lineNo);
            claim("set_zel_valdrimo_rpc_" + name + "_enabled", lineNo);
            claim("deliver_" + name, lineNo);
            if (info) {
                claim(name + "_info_changed", lineNo);
                claim("set_zel_valdrimo_rpc_" + name + "_info_enabled", lineNo);
            }
            cat.topics.push_back(t);
            fam.members.emplace_back(n, name);
        }
        if (!family.empty()) {
            if (!isIdentifier(family))
                fail(path, lineNo, "bad family name " + family);
            claim(family, lineNo);
            cat.families.push_back(fam);
        }
    }
    for (const auto& [n, name] : cat.jsonNames) {
        (void)n;
        if (!isIdentifier(name))
            fail(path, 0, "bad json topic name " + name);
    }
    return cat;
}

void writeIfChanged(const std::string& path, const std::string& text) {
    {
        std::ifstream old(path, std::ios::binary);
        if (old) {
            std::ostringstream ss;
            ss << old.rdbuf();
            if (ss.str() == text)
                return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        fail(path, 0, "cannot write");
    out << text;
    if (!out)
        fail(path, 0, "write failed");
}

std::string header(const Catalogue& cat) {
    std::ostringstream h;
    h << "// Generated from topics.catalogue by rpcgen. Do not edit.\n"
         "#pragma once\n\n"
         "#include \"zel/rpc/Client.h\"\n"
         "#include \"zel/valdrimo/rpc/Types.h\"\n\n"
         "#include <QByteArray>\n#include <QHostAddress>\n#include <QMap>\n#include <QPointF>\n"
         "#include <QSize>\n#include <QString>\n#include <QStringList>\n#include <QVariantMap>\n"
         "#include <QVector>\n\n"
         "namespace zel {\nnamespace valdrimo {\nnamespace rpc {\n\n"
         "// One topic of the catalogue.\n"
         "struct TopicRow {\n"
         "    QString name;             // \"scan2\"\n"
         "    QString family;           // the name with \"{}\" for its number (\"scan{}\"); else "
         "the name\n"
         "    int channel = -1;         // the number in the name; -1 for a name without one\n"
         "    QStringList types;        // the argument types in order, as C++ names\n"
         "    QStringList names;        // the argument names\n"
         "    bool sender = false;      // the change signal carries the sending client last\n"
         "    bool info = false;        // has an \"<name>_info\" companion\n"
         "    bool keep = false;        // the server keeps the last value\n"
         "    QString publisher;        // the typed publisher; empty where the library has its "
         "own\n"
         "    QString familyPublisher;  // the publisher taking the channel first; empty if none\n"
         "};\n\n"
         "// The bus client with one set of members per topic of the catalogue:\n"
         "//  - bool set_<topic>(values...): publishes; false (nothing sent, nothing queued) while "
         "not\n"
         "//    connected. Callable from any thread.\n"
         "//  - signal <topic>_changed(values...[, sender]): one emission per value a peer "
         "published\n"
         "//    on an enabled topic, on the thread the client lives in.\n"
         "//  - set_zel_valdrimo_rpc_<topic>_enabled(bool): subscription; remembered across\n"
         "//    connections and sent again on every new connection.\n"
         "//  - for topics with a subscriber set: signal <topic>_info_changed(ClientInfoSet) and\n"
         "//    set_zel_valdrimo_rpc_<topic>_info_enabled(bool).\n"
         "class Client : public zel::rpc::Client\n{\n    Q_OBJECT\n\npublic:\n"
         "    explicit Client(QObject* parent = nullptr);\n"
         "    ~Client() override;\n\n"
         "    // Subscribes by name: a topic of the catalogue or its \"_info\" companion, with or "
         "without\n"
         "    // the \"zel_valdrimo_rpc_\" prefix. Returns false, changing nothing, for any other "
         "name.\n"
         "    bool setTopicEnabled(const QString& topic, bool enabled);\n\n"
         "    // Every topic name the library knows, \"_info\" companions included.\n"
         "    QStringList allTopics() const;\n\n"
         "    // Names of the json_message_with_data topics by number (0..63); empty where none.\n"
         "    QString jsonMessageWithDataTopicName(int number) const;\n"
         "    const QMap<int, QString>& jsonMessageWithDataTopicNames() const;\n\n"
         "    // Every topic of the catalogue in its order, and one by name (null for none).\n"
         "    static const QVector<TopicRow>& topicRows();\n"
         "    static const TopicRow* topicRow(const QString& name);\n\n"
         "    // Publishes values held in QVariants, each of exactly the topic's argument type. "
         "False,\n"
         "    // sending nothing, while not connected, for an unknown topic or for values of "
         "other\n"
         "    // types or count. Callable from any thread.\n"
         "    bool publishValues(const QString& topic, const QVariantList& values);\n\n"
         "public slots:\n";
    for (const Topic& t : cat.topics)
        if (!t.publisher.empty())
            h << "    bool " << t.publisher << "(" << paramList(t.args) << ");\n";
    for (const Family& f : cat.families) {
        std::vector<Arg> args{{"unsigned int", "channel"}};
        args.insert(args.end(), f.args.begin(), f.args.end());
        h << "    // Publishes on the topic of the channel; false for a channel without a topic.\n";
        h << "    bool " << f.name << "(" << paramList(args) << ");\n";
    }
    h << "\n";
    for (const Topic& t : cat.topics) {
        h << "    void set_zel_valdrimo_rpc_" << t.name << "_enabled(bool enabled);\n";
        if (t.info)
            h << "    void set_zel_valdrimo_rpc_" << t.name << "_info_enabled(bool enabled);\n";
    }
    h << "\nsignals:\n"
         "    // Every value of an enabled topic, besides its typed signal, while connected to.\n"
         "    void topicChanged(const QString& topic, const QVariantList& values,\n"
         "                      const zel::rpc::ClientInfo& sender);\n"
         "    // Every subscriber set, topic being the companion's name (\"scan0_info\").\n"
         "    void topicInfoChanged(const QString& topic, const zel::rpc::ClientInfoSet& "
         "clients);\n";
    for (const Topic& t : cat.topics) {
        std::vector<Arg> args = t.args;
        if (t.sender)
            args.push_back({"zel::rpc::ClientInfo", "sender"});
        h << "    void " << t.name << "_changed(" << paramList(args) << ");\n";
        if (t.info)
            h << "    void " << t.name
              << "_info_changed(const zel::rpc::ClientInfoSet& clients);\n";
    }
    h << "\nprotected:\n"
         "    void deliver(const QString& topic, const zel::rpc::ClientInfo& sender,\n"
         "                 const QByteArray& payload) override;\n"
         "    void deliverInfo(const QString& topic, const zel::rpc::ClientInfoSet& clients) "
         "override;\n\n"
         "private:\n";
    for (const Topic& t : cat.topics)
        h << "    void deliver_" << t.name
          << "(const zel::rpc::ClientInfo& sender, const QByteArray& payload);\n";
    h << "    void emitTopicChanged(const QString& topic, const QVariantList& values,\n"
         "                          const zel::rpc::ClientInfo& sender);\n";
    h << "};\n\n}  // namespace rpc\n}  // namespace valdrimo\n}  // namespace zel\n\n"
         "// QHostAddress travels in QVariants (publishValues, topicChanged).\n"
         "Q_DECLARE_METATYPE(QHostAddress)\n";
    return h.str();
}

std::string source(const Catalogue& cat) {
    std::ostringstream c;
    c << "// Generated from topics.catalogue by rpcgen. Do not edit.\n"
         "#include \"zel/valdrimo/rpc/Client.h\"\n\n"
         "#include \"ValueStream.h\"\n#include \"zel/rpc/Wire.h\"\n\n"
         "#include <QHash>\n#include <QMetaMethod>\n\n"
         "namespace zel {\nnamespace valdrimo {\nnamespace rpc {\n\n"
         "namespace {\n\n"
         "const QMetaMethod& topicChangedSignal()\n{\n"
         "    static const QMetaMethod method = QMetaMethod::fromSignal(&Client::topicChanged);\n"
         "    return method;\n}\n\n"
         "const QHash<QString, bool>& knownTopics()\n{\n"
         "    // topic name -> has a subscriber-set companion\n"
         "    static const QHash<QString, bool> table = {\n";
    for (const Topic& t : cat.topics)
        c << "        {QStringLiteral(\"" << t.name << "\"), " << (t.info ? "true" : "false")
          << "},\n";
    c << "    };\n    return table;\n}\n\n"
         "const QMap<int, QString>& jsonNames()\n{\n"
         "    static const QMap<int, QString> table = {\n";
    for (const auto& [n, name] : cat.jsonNames)
        c << "        {" << n << ", QStringLiteral(\"" << name << "\")},\n";
    c << "    };\n    return table;\n}\n\n}  // namespace\n\n";

    c << "Client::Client(QObject* parent) : zel::rpc::Client(parent)\n{\n    "
         "registerValueTypes();\n}\n\n"
         "Client::~Client() = default;\n\n";

    c << "bool Client::setTopicEnabled(const QString& topic, bool enabled)\n{\n"
         "    QString name = topic;\n"
         "    if (name.startsWith(QLatin1String(\"zel_valdrimo_rpc_\")))\n"
         "        name.remove(0, 17);\n"
         "    const auto& known = knownTopics();\n"
         "    auto it = known.constFind(name);\n"
         "    if (it == known.constEnd() && name.endsWith(QLatin1String(\"_info\"))) {\n"
         "        auto base = known.constFind(name.left(name.size() - 5));\n"
         "        if (base == known.constEnd() || !base.value())\n"
         "            return false;\n"
         "    } else if (it == known.constEnd()) {\n"
         "        return false;\n"
         "    }\n"
         "    enableTopic(name, enabled);\n"
         "    return true;\n}\n\n";

    c << "QStringList Client::allTopics() const\n{\n    return QStringList{\n";
    for (const Topic& t : cat.topics) {
        c << "        QStringLiteral(\"" << t.name << "\"),\n";
        if (t.info)
            c << "        QStringLiteral(\"" << t.name << "_info\"),\n";
    }
    c << "    };\n}\n\n";

    c << "QString Client::jsonMessageWithDataTopicName(int number) const\n{\n"
         "    return jsonNames().value(number);\n}\n\n"
         "const QMap<int, QString>& Client::jsonMessageWithDataTopicNames() const\n{\n"
         "    return jsonNames();\n}\n\n";

    c << "void Client::deliver(const QString& topic, const zel::rpc::ClientInfo& sender, const "
         "QByteArray& payload)\n{\n"
         "    using Deliverer = void (Client::*)(const zel::rpc::ClientInfo&, const QByteArray&);\n"
         "    static const QHash<QString, Deliverer> table = {\n";
    for (const Topic& t : cat.topics)
        c << "        {QStringLiteral(\"" << t.name << "\"), &Client::deliver_" << t.name << "},\n";
    c << "    };\n"
         "    auto it = table.constFind(topic);\n"
         "    if (it == table.constEnd()) {\n"
         "        emit log(QStringLiteral(\"value on unknown topic %1 dropped\").arg(topic), 1);\n"
         "        return;\n"
         "    }\n"
         "    (this->*it.value())(sender, payload);\n}\n\n";

    c << "void Client::deliverInfo(const QString& topic, const zel::rpc::ClientInfoSet& "
         "clients)\n{\n";
    bool first = true;
    for (const Topic& t : cat.topics) {
        if (!t.info)
            continue;
        c << "    " << (first ? "" : "else ") << "if (topic == QLatin1String(\"" << t.name
          << "\"))\n"
          << "        emit " << t.name << "_info_changed(clients);\n";
        first = false;
    }
    c << (first ? "    return;\n" : "    else\n        return;\n")
      << "    emit topicInfoChanged(topic + QLatin1String(\"_info\"), clients);\n}\n\n";

    c << "void Client::emitTopicChanged(const QString& topic, const QVariantList& values,\n"
         "                              const zel::rpc::ClientInfo& sender)\n{\n"
         "    emit topicChanged(topic, values, sender);\n}\n\n";

    c << "const QVector<TopicRow>& Client::topicRows()\n{\n"
         "    static const QVector<TopicRow> rows = {\n";
    for (const Topic& t : cat.topics)
        c << "        {QStringLiteral(\"" << t.name << "\"), QStringLiteral(\"" << t.family
          << "\"), " << t.channel << ", " << quotedList(t.args, true) << ", "
          << quotedList(t.args, false) << ", " << (t.sender ? "true" : "false") << ", "
          << (t.info ? "true" : "false") << ", " << (t.keep ? "true" : "false")
          << ", QStringLiteral(\"" << t.publisher << "\"), QStringLiteral(\"" << t.familyPublisher
          << "\")},\n";
    c << "    };\n    return rows;\n}\n\n";

    c << "const TopicRow* Client::topicRow(const QString& name)\n{\n"
         "    static const QHash<QString, int> index = [] {\n"
         "        QHash<QString, int> h;\n"
         "        for (int i = 0; i < topicRows().size(); ++i)\n"
         "            h.insert(topicRows()[i].name, i);\n"
         "        return h;\n"
         "    }();\n"
         "    const auto it = index.constFind(name);\n"
         "    return it == index.constEnd() ? nullptr : &topicRows()[it.value()];\n}\n\n";

    c << "bool Client::publishValues(const QString& topic, const QVariantList& values)\n{\n"
         "    // Writes the values when each is of the topic's type; false otherwise.\n"
         "    using Encoder = bool (*)(const QVariantList& values, QByteArray& payload);\n"
         "    static const QHash<QString, Encoder> encoders = {\n";
    for (const Topic& t : cat.topics) {
        c << "        {QStringLiteral(\"" << t.name
          << "\"),\n         [](const QVariantList& values, QByteArray&"
          << (t.args.empty() ? "" : " payload") << ") {\n"
          << "             if (values.size() != " << t.args.size() << ")\n"
          << "                 return false;\n";
        std::vector<std::string> exprs;
        for (size_t i = 0; i < t.args.size(); ++i) {
            const std::string v = "values[" + std::to_string(i) + "]";
            c << "             if (" << v << ".userType() != qMetaTypeId<" << t.args[i].type
              << " >())\n                 return false;\n";
            exprs.push_back(v + ".value<" + t.args[i].type + " >()");
        }
        c << encode(exprs, "             ") << "             return true;\n         }},\n";
    }
    c << "    };\n"
         "    const auto it = encoders.constFind(topic);\n"
         "    QByteArray payload;\n"
         "    if (it == encoders.constEnd() || !it.value()(values, payload) || !isConnected())\n"
         "        return false;\n"
         "    return publishRaw(topic, payload);\n}\n\n";

    for (const Topic& t : cat.topics) {
        // publisher
        if (!t.publisher.empty()) {
            c << "bool Client::" << t.publisher << "(" << paramList(t.args) << ")\n{\n";
            c << "    if (!isConnected())\n        return false;\n";
            const std::string topic = "QStringLiteral(\"" + t.name + "\")";
            if (t.args.empty()) {
                c << "    return publishRaw(" << topic << ", QByteArray());\n}\n\n";
            } else {
                // The value is written straight into its frame.
                c << "    QByteArray frame = zel::rpc::wire::beginPublish(" << topic << ", ";
                for (size_t i = 0; i < t.args.size(); ++i)
                    c << (i ? " + " : "") << "ValueWriter::sizeOf(" << t.args[i].name << ")";
                c << ");\n    const int at = frame.size();\n    {\n"
                     "        ValueWriter out(frame);\n";
                for (const Arg& a : t.args)
                    c << "        out.write(" << a.name << ");\n";
                c << "    }\n    zel::rpc::wire::endPublish(frame, at);\n"
                  << "    return publishFrame(" << topic << ", std::move(frame));\n}\n\n";
            }
        }
        // subscription
        c << "void Client::set_zel_valdrimo_rpc_" << t.name << "_enabled(bool enabled)\n{\n"
          << "    enableTopic(QStringLiteral(\"" << t.name << "\"), enabled);\n}\n\n";
        if (t.info)
            c << "void Client::set_zel_valdrimo_rpc_" << t.name
              << "_info_enabled(bool enabled)\n{\n"
              << "    enableTopic(QStringLiteral(\"" << t.name << "_info\"), enabled);\n}\n\n";
        // delivery
        c << "void Client::deliver_" << t.name
          << "(const zel::rpc::ClientInfo& sender, const QByteArray& payload)\n{\n";
        c << "    ValueReader in(payload);\n";
        for (const Arg& a : t.args)
            c << "    " << a.type << " " << a.name << "{};\n";
        for (const Arg& a : t.args)
            c << "    in.read(" << a.name << ");\n";
        c << "    if (!in.finish()) {\n"
             "        emit log(QStringLiteral(\"malformed value on topic "
          << t.name << " dropped\"), 1);\n        return;\n    }\n";
        std::vector<Arg> args = t.args;
        if (t.sender)
            args.push_back({"", "sender"});
        c << "    emit " << t.name << "_changed(" << nameList(args) << ");\n";
        c << "    if (isSignalConnected(topicChangedSignal()))\n"
             "        emitTopicChanged(QStringLiteral(\""
          << t.name << "\"), {";
        for (size_t i = 0; i < t.args.size(); ++i)
            c << (i ? ", " : "") << "QVariant::fromValue(" << t.args[i].name << ")";
        c << "}, sender);\n}\n\n";
    }

    for (const Family& f : cat.families) {
        std::vector<Arg> args{{"unsigned int", "channel"}};
        args.insert(args.end(), f.args.begin(), f.args.end());
        c << "bool Client::" << f.name << "(" << paramList(args)
          << ")\n{\n    switch (channel) {\n";
        for (const auto& [n, name] : f.members) {
            const Topic* topic = nullptr;
            for (const Topic& t : cat.topics)
                if (t.name == name)
                    topic = &t;
            if (!topic || topic->publisher.empty())
                fail("catalogue", topic ? topic->line : 0,
                     "family member without publisher: " + name);
            c << "    case " << n << ":\n        return " << topic->publisher << "("
              << nameList(f.args) << ");\n";
        }
        c << "    default:\n        return false;\n    }\n}\n\n";
    }
    c << "}  // namespace rpc\n}  // namespace valdrimo\n}  // namespace zel\n";
    return c.str();
}

std::string catalogueSource(const Catalogue& cat) {
    std::ostringstream c;
    c << "// Generated from topics.catalogue by rpcgen. Do not edit.\n"
         "#include \"zel/rpc/Catalogue.h\"\n\n#include <QHash>\n\n"
         "namespace zel {\nnamespace rpc {\n\nnamespace {\n\n"
         "const TopicInfo topics[] = {\n";
    for (const Topic& t : cat.topics)
        c << "    {" << cString(t.name) << ", " << (t.keep ? "true" : "false") << ", "
          << (t.info ? "true" : "false") << ", " << (t.latest ? "true" : "false") << "},\n";
    c << "};\n\nconst int count = int(sizeof(topics) / sizeof(topics[0]));\n\n"
         "const QHash<QString, int>& index()\n{\n"
         "    static const QHash<QString, int> table = [] {\n"
         "        QHash<QString, int> h;\n"
         "        for (int i = 0; i < count; ++i)\n"
         "            h.insert(QString::fromLatin1(topics[i].name), i);\n"
         "        return h;\n"
         "    }();\n    return table;\n}\n\n}  // namespace\n\n"
         "const TopicInfo* findTopic(const QString& name)\n{\n"
         "    auto it = index().constFind(name);\n"
         "    return it == index().constEnd() ? nullptr : &topics[it.value()];\n}\n\n"
         "int topicCount()\n{\n    return count;\n}\n\n"
         "const TopicInfo& topicAt(int i)\n{\n    return topics[i];\n}\n\n"
         "}  // namespace rpc\n}  // namespace zel\n";
    return c.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: rpcgen <catalogue> <Client.h> <Client.cpp> <Catalogue.cpp>"
                  << std::endl;
        return 2;
    }
    Catalogue cat = parse(argv[1]);
    writeIfChanged(argv[2], header(cat));
    writeIfChanged(argv[3], source(cat));
    writeIfChanged(argv[4], catalogueSource(cat));
    return 0;
}
