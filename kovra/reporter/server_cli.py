"""The command line's server commands: ``serve``, ``upload``, ``delete`` and ``jobs`` (see cli.py for the rest)."""
import json
import os
import secrets

from kovra.reporter import remote, views
from kovra.reporter.client import ServerClient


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
    settings = Settings(db=args.db, read_token_required=args.read_token)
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
    import sys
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
    from kovra.reporter_client.server import ServerClient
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
                     help="reading needs the token too, on every process of the database (stored in it)")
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
