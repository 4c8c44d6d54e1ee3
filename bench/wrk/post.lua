-- wrk script: POST the JSON body named by the BODY environment variable to every request.
wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/json"
