"""queuecf - the configuration of the end-to-end tests that only queue
messages: every address goes to a local mailer that does nothing, the
queue directory is {queue}, and load-based queueing is off (the test host
shares the machine's load average)."""

CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
OQ{queue}
Ox1000
OX2000
S3
S0
R$+	$#local $: $1
"""
