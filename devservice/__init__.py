"""Local development stand-in for the hosted Orvanta service.

Serves the JSON API, the sign-in flows, the SSH tunnels and the update
manifest that the `vx` client talks to, plus a /_control/ API through which
end-to-end tests shape and inspect its state. See devservice/README.md.
"""
