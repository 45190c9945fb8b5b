# Nomad ACL policy for the read-only console token.
terraform {
  required_providers {
    nomad = {
      source  = "hashicorp/nomad"
      version = "~> 2.1"
    }
  }
}

provider "nomad" {
  address = "http://nomad.home.arpa:4646"
}

resource "nomad_acl_policy" "console_read" {
  name        = "console-read"
  description = "Read jobs, allocations and nodes; nothing else"

  rules_hcl = <<-EOT
    namespace "default" {
      policy = "read"
    }
    node {
      policy = "read"
    }
  EOT
}

resource "nomad_acl_token" "console" {
  name     = "console"
  type     = "client"
  policies = [nomad_acl_policy.console_read.name]
}
