"""The command line's server commands: ``serve``, ``upload``, ``delete``, ``jobs`` and triage's ``failures``,
``history``, ``mute``, ``unmute``, ``known-issue`` and ``owners`` (see cli.py for the rest)."""
import json
import os
import secrets
import sys

from kovra.reporter import remote, views
from kovra.reporter.client import ServerClient
from kovra.reporter.format import dotted


class ServerCommandError(Exception):
    """A failure to report in one line."""


def _ensure_token_file(path):
    """The embedded default makes its own token, readable by its owner only, on first start."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
    handle = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(handle, "w") as stream:
        stream.write(secrets.token_urlsafe(32) + "\n")


def cmd_serve(args):
    try:
        import uvicorn
        from kovra.reporter.server.app import create_app
        from kovra.reporter.server.settings import Settings
        from kovra.reporter.server.storage import StorageError
    except ImportError as error:
        raise ServerCommandError("the server cannot run on this interpreter (%s); Debian's python3 with "
                                 "python3-starlette, python3-uvicorn, python3-sqlalchemy and python3-alembic "
                                 "runs it" % error) from None
    settings = Settings(db=args.db, read_token_required=args.read_token, trust_proxy=args.trust_proxy)
    if args.data:
        settings.data = args.data
    if args.bind:
        settings.bind = args.bind
    if args.max_upload_mb:
        settings.max_upload_bytes = args.max_upload_mb * 1024 * 1024
    if args.header_timeout:
        settings.header_timeout = args.header_timeout
    if args.max_connections:
        settings.max_connections = args.max_connections
    settings.token_file = args.token_file or os.path.join(settings.data, "token")
    settings.db_password_file = args.db_password_file
    if not args.token_file:
        _ensure_token_file(settings.token_file)
    settings.access_log = args.access_log
    from kovra.reporter.server.app import configure_logs
    configure_logs()
    try:
        mode = os.stat(settings.token_file).st_mode
    except OSError:
        mode = 0
    if mode & 0o077:
        print("warning: the token file %s can be read by others (mode %04o): chmod 600 it"
              % (settings.token_file, mode & 0o777), file=sys.stderr, flush=True)
    try:
        host, port = settings.host_port()
        settings.write_token()
        # Migrated here, once, before any worker starts.
        app = create_app(settings)
    except (StorageError, ValueError, OSError) as error:
        raise ServerCommandError(str(error)) from None
    where = settings.db if settings.db else settings.database_url()
    print("kovra reporter server on http://%s:%d (database: %s; write token in %s)"
          % (host if ":" not in host else "[%s]" % host, port, _hide_password(where), settings.token_file),
          flush=True)
    from kovra.reporter.server import connections
    options = dict(host=host, port=port, log_level=args.log_level, access_log=args.log_level == "info",
                   timeout_keep_alive=30, http=connections.configure(settings))
    if args.workers > 1:
        app.state.storage.close()
        import dataclasses
        from kovra.reporter.server.app import SETTINGS_VARIABLE
        os.environ[SETTINGS_VARIABLE] = json.dumps(dataclasses.asdict(settings))
        uvicorn.run("kovra.reporter.server.app:app_from_environment", factory=True, workers=args.workers, **options)
    else:
        uvicorn.run(app, **options)
    return 0


def _hide_password(url):
    scheme, sep, rest = url.partition("://")
    credentials, at, host = rest.rpartition("@")
    if not at or ":" not in credentials:
        return url
    return "%s%s%s:***@%s" % (scheme, sep, credentials.split(":", 1)[0], host)


def _client(url, args):
    client = remote.client_for(url, token=remote.token_from(getattr(args, "token_file", None)))
    if client is None:
        raise ServerCommandError("%s is not a job on a server (expected %s)" % (url, remote.JOB_URL_FORM))
    return client


def cmd_upload(args):
    with _client(args.url, args) as client:
        client.group = args.group
        row = client.send(args.folder, state=args.state, name=args.name, replace=args.replace)
    print("job %s: snapshot %s, %s, %d nodes%s" % (views.printable(row["id"]), row["snapshot"], row["state"],
                                                   row["nodes"], "" if row.get("changed") else " (unchanged)"))
    return 0


def cmd_delete(args):
    with _client(args.url, args) as client:
        client.delete()
    print("job %s: deleted" % views.printable(client.job))
    return 0


def _server_client(url, args):
    from kovra.reporter.client import ServerClient
    try:
        return ServerClient(url.rstrip("/"), None, token=remote.token_from(getattr(args, "token_file", None)))
    except ValueError as error:
        raise ServerCommandError(str(error)) from None


def cmd_pin(args):
    with _client(args.url, args) as client:
        row = client.pin(not args.unpin)
    print("job %s: %s" % (views.printable(row["id"]), "pinned" if row["pinned"] else "not pinned"))
    return 0


def cmd_retention(args):
    with _server_client(args.server, args) as client:
        if args.keep_last is not None or args.keep_days is not None or args.clear:
            policy = client.set_retention(args.keep_last, args.keep_days)
        else:
            policy = client.retention()
    shown = []
    if policy["keep_last"] is not None:
        shown.append("the newest %d jobs of each name" % policy["keep_last"])
    if policy["keep_days"] is not None:
        shown.append("jobs younger than %g days" % policy["keep_days"])
    print("retention: keeps %s, and pinned and running jobs" % " or ".join(shown) if shown
          else "retention: none (every job is kept)")
    return 0


def cmd_prune(args):
    with _server_client(args.server, args) as client:
        gone = client.prune(dry_run=args.dry_run)
    for job in gone:
        print(views.printable(job))
    print("%d job(s) %s" % (len(gone), "would go" if args.dry_run else "deleted"))
    return 0


def cmd_jobs(args):
    url = args.server.rstrip("/")
    if remote.client_for(url, token="") is not None:
        raise ServerCommandError("%s is a job, not a server (expected http://HOST:PORT)" % url)
    try:
        client = ServerClient(url, None, token=remote.token_from(args.token_file))
    except ValueError as error:
        raise ServerCommandError(str(error)) from None
    if getattr(args, "groups", False):
        from kovra.reporter.group_cli import print_groups
        with client:
            return print_groups(client, args.json)
    with client:
        found = client.list_jobs(page=args.page, per_page=args.per_page, name=args.name, state=args.state,
                                 result=args.result, since=args.since, until=args.until, q=args.q)
    if args.json:
        print(json.dumps(found, indent=2))
        return 0
    rows = found["jobs"]
    p = views.printable
    table = [("JOB", "NAME", "STATE", "RESULT", "START", "RUN TIME", "SNAPSHOT")]
    for row in rows:
        table.append((p(row["id"]), p(row["name"]), row["state"], p(row["result"] or "-"),
                      (row["start"] or "-").replace("T", " ")[:19], views.format_seconds(row["runtime"]),
                      str(row["snapshot"])))
    widths = [max(len(line[i]) for line in table) for i in range(len(table[0]))]
    for line in table:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    first = (found["page"] - 1) * found["per_page"]
    print("jobs %d-%d of %d" % (min(first + 1, found["total"]), first + len(rows), found["total"]))
    return 0


def _server(url, args, job_needed=False):
    """(client, job or None) for a server URL or a job URL on it."""
    from kovra.reporter.client import ServerClient, split_job_url
    split = split_job_url(url)
    if split is None and job_needed:
        raise ServerCommandError("%s is not a job on a server (http://HOST:PORT/jobs/JOB)" % url)
    base, job = split if split is not None else (url.rstrip("/"), None)
    try:
        return ServerClient(base, job, token=remote.token_from(getattr(args, "token_file", None))), job
    except ValueError as error:
        raise ServerCommandError(str(error)) from None


def _dotted(path):
    return dotted(path)


def _print_json(found):
    print(json.dumps(found, indent=2, ensure_ascii=False))
    return 0


def cmd_failures(args):
    client, _ = _server(args.url, args, job_needed=True)
    with client:
        found = client.failures(owner=args.owner)
    if args.json:
        return _print_json(found)
    p = views.printable
    if not found["groups"]:
        print("no failures")
    for group in found["groups"]:
        issue = group.get("known_issue")
        print("%d x %s  [%s; first seen %s, in %d job%s]%s" % (
            group["count"], p(group["text"]), group["signature"], p(group["first_seen"]), group["jobs_seen"],
            "" if group["jobs_seen"] == 1 else "s", "  known issue: %s" % p(issue["title"]) if issue else ""))
        for node in group["nodes"][:args.nodes]:
            marks = [node["state"] or "-"]
            if node["state"] != "new" and node.get("failing_since"):
                marks.append("since %s" % node["failing_since"])
            if node.get("muted"):
                marks.append("muted until %s" % node["muted"]["until"])
            owners = " ".join(node.get("owners") or [])
            print("    %s  %s  %s%s" % (p(_dotted(node["path"])), node["result"], ", ".join(marks),
                                       "  owners: " + p(owners) if owners else ""))
        if len(group["nodes"]) > args.nodes:
            print("    ... %d more" % (len(group["nodes"]) - args.nodes))
    return 0


def cmd_history(args):
    client, job = _server(args.url, args)
    with client:
        name = args.name or (client.job_info()["name"] if job else None)
        if not name:
            raise ServerCommandError("history wants a job URL or --name NAME")
        found = client.history(name, args.node, args.n)
    if args.json:
        return _print_json(found)
    p = views.printable
    state = found["state"] or "no failure"
    if found["state"] == "flaky":
        state += ": changed between pass and fail %d times in the last %d jobs" % (found["flips"], found["window"])
    elif found["state"] in ("new", "failing"):
        state += ": since %s (%d job%s)" % (found["failing_since"], found["run"], "" if found["run"] == 1 else "s")
    print("%s in %s: %s" % (p(args.node), p(name), state))
    for result in found["results"]:
        print("  %-24s %-19s %-8s %s" % (p(result["job"]), (result["start"] or "-").replace("T", " ")[:19],
                                         result["result"] or "-", p(result["reason"] or "")))
    return 0


def cmd_mute(args):
    client, _ = _server(args.url, args)
    with client:
        if args.list:
            return _print_json(client.rules("mutes")["mutes"])
        if not (args.path and args.reason and args.owner and args.until):
            raise ServerCommandError("a mute wants --path, --reason, --owner and --until (or --list)")
        made = client.make_rule("mutes", {"name": args.name, "path": args.path, "reason": args.reason,
                                          "owner": args.owner, "until": args.until})
    print("mute %d: %s%s until %s" % (made["id"], views.printable(made["path"]),
                                      " in %s" % views.printable(made["name"]) if made["name"] else "", made["until"]))
    return 0


def cmd_unmute(args):
    client, _ = _server(args.url, args)
    with client:
        client.delete_rule("mutes", args.id)
    print("mute %d lifted" % args.id)
    return 0


def cmd_known_issue(args):
    client, _ = _server(args.url, args)
    with client:
        if args.list:
            return _print_json(client.rules("known-issues")["known_issues"])
        if args.close is not None:
            made = client.change_rule("known-issues", args.close, {"state": "closed"})
        elif args.reopen is not None:
            made = client.change_rule("known-issues", args.reopen, {"state": "open"})
        else:
            if not (args.title and args.match):
                raise ServerCommandError("a known issue wants --title and --match (or --list, --close ID)")
            made = client.make_rule("known-issues", {"title": args.title, "match": args.match, "url": args.issue_url,
                                                     "name": args.name})
    print("known issue %d (%s): %s" % (made["id"], made["state"], views.printable(made["title"])))
    return 0


def cmd_owners(args):
    client, job = _server(args.url, args)
    with client:
        name = args.name or (client.job_info()["name"] if job else None)
        if not name:
            raise ServerCommandError("owners wants a job URL or --name NAME")
        if args.file is None:
            print(client.owners(name)["text"], end="")
            return 0
        with open(args.file, encoding="utf-8") as stream:
            text = stream.read()
        found = client.owners(name, text)
    print("owners of %s: %d line%s" % (views.printable(name), found["lines"], "" if found["lines"] == 1 else "s"))
    return 0


def cmd_tokens(args):
    """Named tokens, made, listed and revoked in the database itself, as `serve` opens it."""
    try:
        from kovra.reporter.server import auth
        from kovra.reporter.server.settings import Settings
        from kovra.reporter.server.storage import Storage, StorageError
    except ImportError as error:
        raise ServerCommandError("the tokens live in the server's database, which this interpreter cannot "
                                 "open (%s); Debian's python3 with python3-sqlalchemy and python3-alembic can"
                                 % error) from None
    settings = Settings(db=args.db, db_password_file=args.db_password_file)
    if args.data:
        settings.data = args.data
    try:
        storage = Storage(settings.database_url())
    except (StorageError, ValueError, OSError) as error:
        raise ServerCommandError(str(error)) from None
    try:
        if args.action == "add":
            token = auth.add_token(storage, args.name, args.role)
            # Shown this once: the database keeps its hash alone.
            print(token)
            print("token %s (%s) made: keep it now, it is not shown again" % (views.printable(args.name), args.role),
                  file=sys.stderr)
        elif args.action == "revoke":
            if not auth.revoke_token(storage, args.name):
                raise ServerCommandError("there is no token named %r" % args.name)
            print("token %s revoked: every server process refuses it within %g s"
                  % (views.printable(args.name), auth.TOKEN_CACHE_SECONDS))
        else:
            table = [("NAME", "ROLE", "MADE", "LAST USED")]
            for row in auth.list_tokens(storage):
                table.append((views.printable(row["name"]), row["role"], _when(row["created"]),
                              _when(row["last_used"])))
            widths = [max(len(line[i]) for line in table) for i in range(4)]
            for line in table:
                print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    except (StorageError, ValueError) as error:
        raise ServerCommandError(str(error)) from None
    finally:
        storage.close()
    return 0


def _when(value):
    return value.replace(microsecond=0).isoformat(" ") + " UTC" if value is not None else "-"


def add_commands(command):
    """Adds serve, upload and jobs through cli.py's `command(name, func, text)`."""
    sub = command("serve", cmd_serve, "Run the reporter server (loopback unless --bind says otherwise).")
    sub.add_argument("--db", metavar="URL", help="postgresql://USER:PASSWORD@HOST:PORT/DB (default: an SQLite "
                                                 "file under --data)")
    sub.add_argument("--db-password-file", metavar="FILE",
                     help="file whose first line is the database's password (else PGPASSFILE or PGPASSWORD)")
    sub.add_argument("--bind", metavar="HOST:PORT", help="where to listen (default: 127.0.0.1:8765)")
    sub.add_argument("--data", metavar="DIR", help="the server's folder: the SQLite file and its token "
                                                   "(default: ~/.local/share/kovra-reporter)")
    sub.add_argument("--token-file", metavar="FILE", help="file whose first line is the write token "
                                                          "(default: DIR/token, made on first start)")
    sub.add_argument("--read-token", action="store_const", const=True, default=None,
                     help="reading needs a token (a read or write one) on every process of the database (stored "
                          "in it); the pages then ask for one on a sign-in page")
    sub.add_argument("--no-read-token", action="store_const", const=False, dest="read_token",
                     help="reading needs no token, on every process of the database")
    sub.add_argument("--workers", type=int, default=1, metavar="N",
                     help="worker processes on the one address (default: 1); they share the database")
    sub.add_argument("--max-upload-mb", type=int, metavar="MB", help="largest upload taken (default: 256)")
    sub.add_argument("--header-timeout", type=float, metavar="SECONDS",
                     help="close a connection that sends no request's headers in this time (default: 30)")
    sub.add_argument("--max-connections", type=int, metavar="N",
                     help="connections held at once, per process; more are refused (default: 500)")
    sub.add_argument("--access-log", choices=("text", "json", "off"), default="text",
                     help="one line per request on standard output, as text or JSON lines (default: text)")
    sub.add_argument("--log-level", default="warning", choices=("critical", "error", "warning", "info", "debug"))

    sub.add_argument("--trust-proxy", action="store_true",
                     help="take X-Forwarded-Proto from the proxy in front: https there makes the sign-in "
                          "cookie Secure")

    sub = command("tokens", cmd_tokens, "Make, list and revoke the server's named tokens, each reading or "
                                        "writing. It opens the server's database, as serve does: a token "
                                        "is made before any server runs, and making tokens takes the "
                                        "database's owner, never a token that could make itself more.")
    sub.add_argument("--db", metavar="URL", help="the server's database (default: the SQLite file under --data)")
    sub.add_argument("--db-password-file", metavar="FILE", help="file whose first line is the database's password")
    sub.add_argument("--data", metavar="DIR", help="the server's folder (default: ~/.local/share/kovra-reporter)")
    actions = sub.add_subparsers(dest="action", metavar="ACTION", required=True)
    made = actions.add_parser("add", help="make a token and print it, once")
    made.add_argument("name", metavar="NAME", help="the token's name, shown in the access log and on what it writes")
    made.add_argument("--role", choices=("read", "write"), required=True,
                      help="read: the pages and the API's reads; write: sends and triage changes too")
    actions.add_parser("list", help="the tokens' names, roles, and when they were made and last used")
    gone = actions.add_parser("revoke", help="delete a token: every server process refuses it within seconds")
    gone.add_argument("name", metavar="NAME")

    sub = command("upload", cmd_upload, "Send a stored report folder, or a JUnit XML file, to a server as a "
                                        "job's snapshot.")
    sub.add_argument("folder", metavar="FOLDER|FILE.xml", help="folder with results.json or results.yaml and the "
                                                               "task logs, or any runner's JUnit XML file")
    sub.add_argument("url", metavar="URL", help="the job on the server: http://HOST:PORT/jobs/JOB")
    sub.add_argument("--state", choices=("running", "finished"), default="finished")
    sub.add_argument("--name", help="the job's name (default: the run set's id)")
    sub.add_argument("--group", help="the group the job joins: shards of one run name the same one")
    sub.add_argument("--token-file", metavar="FILE", help="file holding the write token "
                                                          "(default: $KOVRA_REPORTER_TOKEN)")

    sub.add_argument("--replace", action="store_true",
                     help="replace the job even when it is finished, or give it another name")

    sub = command("delete", cmd_delete, "Delete a job on a server, with its nodes and logs.")
    sub.add_argument("url", metavar="URL", help="the job on the server: http://HOST:PORT/jobs/JOB")
    sub.add_argument("--token-file", metavar="FILE", help="file holding the write token "
                                                          "(default: $KOVRA_REPORTER_TOKEN)")

    sub = command("pin", cmd_pin, "Pin a job on a server: it is kept whatever the retention.")
    sub.add_argument("url", metavar="URL", help="the job on the server: http://HOST:PORT/jobs/JOB")
    sub.add_argument("--unpin", action="store_true", help="unpin it instead")
    sub.add_argument("--token-file", metavar="FILE", help="file holding the write token "
                                                          "(default: $KOVRA_REPORTER_TOKEN)")

    sub = command("retention", cmd_retention, "Show or set which jobs a server keeps.")
    sub.add_argument("server", metavar="SERVER", help="http://HOST:PORT")
    sub.add_argument("--keep-last", type=int, metavar="N", help="keep the newest N jobs of each name")
    sub.add_argument("--keep-days", type=float, metavar="D", help="keep the jobs younger than D days")
    sub.add_argument("--clear", action="store_true", help="keep every job (with neither bound given)")
    sub.add_argument("--token-file", metavar="FILE", help="file holding the write token "
                                                          "(default: $KOVRA_REPORTER_TOKEN)")

    sub = command("prune", cmd_prune, "Delete the jobs a server's retention lets go.")
    sub.add_argument("server", metavar="SERVER", help="http://HOST:PORT")
    sub.add_argument("--dry-run", action="store_true", help="list what would go, delete nothing")
    sub.add_argument("--token-file", metavar="FILE", help="file holding the write token "
                                                          "(default: $KOVRA_REPORTER_TOKEN)")

    sub = command("jobs", cmd_jobs, "List the jobs on a server, newest first.")
    sub.add_argument("server", metavar="SERVER", help="http://HOST:PORT")
    sub.add_argument("--groups", action="store_true", help="one row per group of jobs (shards of one run)")
    sub.add_argument("--name")
    sub.add_argument("--state", choices=("running", "finished"))
    sub.add_argument("--result")
    sub.add_argument("--since", metavar="DATE", help="started at or after (ISO 8601)")
    sub.add_argument("--until", metavar="DATE", help="started before (ISO 8601)")
    sub.add_argument("-q", metavar="TEXT", help="key or name contains TEXT")
    sub.add_argument("--page", type=int, default=1)
    sub.add_argument("--per-page", type=int, default=50)
    sub.add_argument("--json", action="store_true", help="print the server's answer as JSON")
    sub.add_argument("--token-file", metavar="FILE", help="file holding a read token "
                                                          "(default: $KOVRA_REPORTER_TOKEN)")

    def token(sub, what="a read token"):
        sub.add_argument("--token-file", metavar="FILE", help="file holding %s (default: $KOVRA_REPORTER_TOKEN)"
                                                              % what)

    sub = command("failures", cmd_failures, "Print a server job's failures grouped by cause (signature), with "
                                            "each test's state, known issue, mute and owners.")
    sub.add_argument("url", metavar="URL", help="the job on the server: http://HOST:PORT/jobs/JOB")
    sub.add_argument("--owner", help="only the failures this owner owns")
    sub.add_argument("--nodes", type=int, default=20, metavar="N", help="nodes shown per group (default: 20)")
    sub.add_argument("--json", action="store_true", help="print the server's answer as JSON")
    token(sub)

    sub = command("history", cmd_history, "Print one test's state and its results over the newest jobs of a name.")
    sub.add_argument("url", metavar="URL", help="a job on the server (its name is used), or the server with --name")
    sub.add_argument("--node", required=True, metavar="PATH", help="the test: ids joined with '.', or a JSON list")
    sub.add_argument("--name", help="the job name (default: the job URL's)")
    sub.add_argument("-n", type=int, default=10, metavar="N", help="jobs shown (default: 10)")
    sub.add_argument("--json", action="store_true", help="print the server's answer as JSON")
    token(sub)

    sub = command("mute", cmd_mute, "Mute failing tests until a date: they still show, but leave a job's "
                                    "verdict (summary --check). Writing needs the token.")
    sub.add_argument("url", metavar="URL", help="the server (or a job on it)")
    sub.add_argument("--path", metavar="GLOB", help="node path or glob over paths (ids joined with '.')")
    sub.add_argument("--name", help="only in jobs of this name (default: every name)")
    sub.add_argument("--reason", help="why it is muted")
    sub.add_argument("--owner", help="who lifts it")
    sub.add_argument("--until", metavar="YYYY-MM-DD", help="the last day it applies (within a year)")
    sub.add_argument("--list", action="store_true", help="print the mutes instead")
    token(sub, "the write token")

    sub = command("unmute", cmd_unmute, "Lift a mute. Writing needs the token.")
    sub.add_argument("url", metavar="URL", help="the server (or a job on it)")
    sub.add_argument("id", type=int, metavar="ID", help="the mute's id (mute --list shows them)")
    token(sub, "the write token")

    sub = command("known-issue", cmd_known_issue, "Tie failures to an issue by signature or by a regular "
                                                  "expression over the reason; list or close rules. Writing "
                                                  "needs the token.")
    sub.add_argument("url", metavar="URL", help="the server (or a job on it)")
    sub.add_argument("--title", help="the issue's title")
    sub.add_argument("--match", help="a failure signature (16 hex digits) or a regular expression")
    sub.add_argument("--issue-url", metavar="URL", help="the issue's page (http or https)")
    sub.add_argument("--name", help="only in jobs of this name (default: every name)")
    sub.add_argument("--list", action="store_true", help="print the rules instead")
    sub.add_argument("--close", type=int, metavar="ID", help="close rule ID")
    sub.add_argument("--reopen", type=int, metavar="ID", help="open rule ID again")
    token(sub, "the write token")

    sub = command("owners", cmd_owners, "Set (or print) a job name's owners: lines of PATTERN OWNER..., globs "
                                        "over node paths, the last matching line winning. Writing needs the token.")
    sub.add_argument("url", metavar="URL", help="a job on the server (its name is used), or the server with --name")
    sub.add_argument("file", metavar="FILE", nargs="?", help="the owners text (without it, print the current one)")
    sub.add_argument("--name", help="the job name (default: the job URL's)")
    token(sub, "the write token")
