// opcua add-user: a user of serve's OPC UA server, into its users file,
// with a salted hash of the password and never the password itself.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>
#endif

#include "commands/commands.h"
#include "export/opcua/opcua_users.h"
#include "util/secret_file.h"
#include "util/tool_errors.h"

namespace brivant::tool {

namespace {

struct AddUserArguments {
    std::string file;
    std::string name;
    bool write = false;
    std::optional<std::string> passwordFile;
};

// The first line of standard input; typed at a terminal, without echo.
std::string passwordFromInput(const Console& console) {
    std::string password;
#ifndef _WIN32
    termios before{};
    const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        std::fputs("password: ", console.err);
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::getline(std::cin, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &before);
        std::fputs("\n", console.err);
    }
#else
    (void)console;
    std::getline(std::cin, password);
#endif
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

int runAddUser(const AddUserArguments& args, Console& console) {
    const std::string password = args.passwordFile ? readSecretLine(*args.passwordFile, "the password file").value_or("")
                                                   : passwordFromInput(console);
    const opcua::User user = opcua::makeUser(args.name, password, args.write);
    opcua::saveUser(args.file, user);
    console.out.write("user " + user.name + " (" + (user.mayWrite ? "write" : "read") + ") is in " + args.file + "\n");
    return 0;
}

} // namespace

void addOpcuaCommand(CLI::App& app, CommandContext& context) {
    CLI::App* opcua = app.add_subcommand("opcua", "manage the users of serve's OPC UA server");
    opcua->require_subcommand(1);
    auto args = std::make_shared<AddUserArguments>();
    CLI::App* add = opcua->add_subcommand("add-user", "add a user to an OPC UA users file, or change one");
    add->footer("The password is read from the first line of standard input (typed without\n"
                "echo at a terminal) or from --password-file. The file keeps a salted\n"
                "PBKDF2-SHA256 hash of it; a user of that name already there is replaced.\n"
                "serve reads the file (opcua.users_file) when it starts.");
    add->add_option("FILE", args->file, "the users file (made 0600 when new)")->required();
    add->add_option("NAME", args->name, "the user's name")->required();
    add->add_flag("--write", args->write, "the user may change settings (else: read only)");
    add->add_option("--password-file", args->passwordFile, "read the password from this file's first line");
    selectOnParse(add, context, [args, &context] { return runAddUser(*args, context.console); });
}

} // namespace brivant::tool
